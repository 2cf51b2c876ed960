/*
 * Writes token claims as compact JSON and reads them back, together with the "alg" of a token
 * header. Writing appends straight to one string. Reading runs a JsonScanner over the text: Object
 * walks the members and hands each key to a callback, which picks the reader for the value, and
 * all readers advance one shared position. A reader that returns false ends the parse, and the
 * targets keep what was stored before, so they count only after a true result.
 */
#include "internal/modules/processor_jwt/claims_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/text.h"

namespace quillmoor::claims_json {
namespace {

using std::chrono::sys_seconds;

// --- JSON writing ----------------------------------------------------------------------------

// A JSON string. Bytes that are not well-formed UTF-8 become U+FFFD, so the payload is always
// valid JSON.
void AppendRepairedJsonString(std::string& out, std::string_view s) {
  // The fallback appends to the same string, so it relies on AppendValidJsonString leaving out as
  // it was when it returns false.
  if (!quillmoor::AppendValidJsonString(out, s)) AppendJsonString(out, ToValidUtf8(s));
}

void AppendStringArray(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    AppendRepairedJsonString(out, list[i]);
  }
  out += ']';
}

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits
  // and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The compact payload: members in the claims' order; the registered claims only when set.
}  // namespace

std::string PayloadJson(const JWTClaims& c) {
  std::string out;
  out.reserve(128 + c.UserEmail.size() + (c.Roles ? c.Roles->size() * 16 : 0));
  out += "{\"user_id\":";
  AppendInt(out, c.UserID);
  out += ",\"user_email\":";
  AppendRepairedJsonString(out, c.UserEmail);
  out += ",\"roles\":";
  // An absent list is written as null and an empty one as [], and TextList reads them back as the
  // same two states.
  if (c.Roles) {
    AppendStringArray(out, *c.Roles);
  } else {
    out += "null";
  }
  // The leading comma is always right because the three members above are written in every case.
  // The name goes out unescaped, so it must be a plain literal.
  const auto text = [&out](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    AppendRepairedJsonString(out, v);
  };
  // A time of 0 is still written; only an unset one is left out.
  const auto time = [&out](std::string_view name, const std::optional<sys_seconds>& t) {
    if (!t) return;
    out += ",\"";
    out += name;
    out += "\":";
    AppendInt(out, t->time_since_epoch().count());
  };
  text("iss", c.Issuer);
  text("sub", c.Subject);
  if (!c.Audience.empty()) {
    out += ",\"aud\":";
    AppendStringArray(out, c.Audience);
  }
  time("exp", c.ExpiresAt);
  time("nbf", c.NotBefore);
  time("iat", c.IssuedAt);
  text("jti", c.ID);
  out += '}';
  return out;
}

namespace {

// --- JSON reading ----------------------------------------------------------------------------

// A strict RFC 8259 scanner over one text, reading values straight into their targets: no
// document is built. Strings must be well-formed UTF-8 and escapes well-formed (no lone
// surrogates).
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  // The whole text is one object; on_member(key) reads each member's value and returns false
  // to give up.
  template <typename OnMember>
  bool Object(OnMember&& on_member) {
    SkipSpace();
    if (!Eat('{')) return false;
    SkipSpace();
    if (!Eat('}')) {
      // Shared by all keys of the object: a key with escapes is a view into it, so the callback
      // must not keep the key beyond its own call.
      std::string key_buf;
      for (;;) {
        std::string_view key;
        SkipSpace();
        if (!String(&key, &key_buf)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
        if (!on_member(key)) return false;
        SkipSpace();
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
        // refused.
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return false;
      }
    }
    SkipSpace();
    // Only white space may follow the closing brace; {"a":1}x fails here.
    return pos_ == s_.size();
  }

  // Consumes "null" if it comes next.
  bool Null() {
    // "nullx" matches too, but the x left over then fails where the caller expects a comma or a
    // closing bracket.
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // A string value (null reads as empty).
  bool Text(std::string* out) {
    if (Null()) {
      out->clear();
      return true;
    }
    std::string_view v;
    if (!String(&v, out)) return false;
    // String used *out as its buffer. With escapes the decoded text is already there and v views
    // it; otherwise v views the input and has to be copied. The data pointers tell the two cases
    // apart.
    if (v.data() != out->data()) out->assign(v);
    return true;
  }

  // An array of strings; null reads as absent.
  bool TextList(std::optional<std::vector<std::string>>* out) {
    if (Null()) {
      out->reset();
      return true;
    }
    std::vector<std::string> list;
    if (!Eat('[')) return false;
    SkipSpace();
    if (!Eat(']')) {
      for (;;) {
        SkipSpace();
        // Decoded in place; the reference holds only until the next emplace_back, which may move
        // the items.
        std::string& item = list.emplace_back();
        std::string_view v;
        if (!String(&v, &item)) return false;
        if (v.data() != item.data()) item.assign(v);
        SkipSpace();
        if (Eat(',')) continue;
        if (Eat(']')) break;
        return false;
      }
    }
    *out = std::move(list);
    return true;
  }

  // An audience: one string or an array of strings; null reads as none.
  bool Audience(std::vector<std::string>* out) {
    // "a" and ["a"] give the same list of one. A null is no quote, so it goes on to TextList.
    if (Peek() == '"') {
      std::string one;
      if (!Text(&one)) return false;
      out->assign(1, std::move(one));
      return true;
    }
    std::optional<std::vector<std::string>> list;
    if (!TextList(&list)) return false;
    *out = list ? std::move(*list) : std::vector<std::string>{};
    return true;
  }

  // An integer without fraction or exponent that fits; null reads as 0.
  bool Int64(std::int64_t* out) {
    if (Null()) {
      *out = 0;
      return true;
    }
    bool integral = false;
    std::string_view n;
    // 1.0 and 1e3 are refused although their values are whole, since a point or an exponent clears
    // integral.
    if (!Number(&n, &integral) || !integral) return false;
    const auto r = std::from_chars(n.data(), n.data() + n.size(), *out);
    // A number beyond 64 bits, such as 9223372036854775808, comes back with an error code and is
    // refused.
    return r.ec == std::errc() && r.ptr == n.data() + n.size();
  }

  // A NumericDate: any JSON number of seconds, cut down to the whole second; null reads as
  // absent.
  bool Date(std::optional<sys_seconds>* out) {
    if (Null()) {
      out->reset();
      return true;
    }
    bool integral = false;
    std::string_view n;
    if (!Number(&n, &integral)) return false;
    // Whole numbers skip the double below, which cannot hold every 64-bit integer exactly.
    if (integral) {
      std::int64_t v = 0;
      const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
      if (r.ec != std::errc() || r.ptr != n.data() + n.size()) return false;
      *out = sys_seconds(std::chrono::seconds(v));
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(n.data(), n.data() + n.size(), v);
    if (r.ec != std::errc() || r.ptr != n.data() + n.size() || !std::isfinite(v)) return false;
    constexpr double kLimit = 9.2e18;  // below 2^63
    // Floor rounds towards the past: 1700000000.9 becomes 1700000000 and -0.5 becomes -1. The
    // range test must come before the cast, because converting a double that does not fit the
    // integer is undefined.
    v = std::floor(v);
    if (v <= -kLimit || v >= kLimit) return false;
    *out = sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(v)));
    return true;
  }

  // Any value, checked and passed over.
  bool Skip(int depth = 0) {
    // Skip and Container call each other, so this bounds the stack that nested input can use. The
    // outermost value has depth 0; one at depth 65 is refused.
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"': {
        std::string_view v;
        std::string buf;
        // A skipped string is still decoded, so a bad escape in an unknown member fails the whole
        // text.
        return String(&v, &buf);
      }
      case '{':
        return Container('}', depth, true);
      case '[':
        return Container(']', depth, false);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        std::string_view n;
        bool integral = false;
        return Number(&n, &integral);
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 64;

  // The bytes a string holds as they are: printable ASCII but the quote and the backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    // 0x7F is included, as JSON bars only the control characters below 0x20.
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  // The end of the text reads as NUL, which starts no token. Since no step moves past the end,
  // pos_ stays at most s_.size(); substr would throw beyond that, and the subtraction in Hex4
  // would wrap.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool Container(char close, int depth, bool object) {
    // Skip has already seen the opening bracket, so it is stepped over unchecked.
    ++pos_;
    SkipSpace();
    if (Eat(close)) return true;
    for (;;) {
      SkipSpace();
      if (object) {
        std::string_view key;
        std::string buf;
        if (!String(&key, &buf)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
      }
      if (!Skip(depth + 1)) return false;
      SkipSpace();
      if (Eat(',')) continue;
      return Eat(close);
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number(std::string_view* out, bool* integral) {
    const std::size_t start = pos_;
    const auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    Eat('-');
    if (Peek() == '0') {
      // Nothing more is read after a leading zero: "012" yields 0, and the caller then meets a 1
      // where it needs a comma or a bracket.
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    *integral = true;
    if (Eat('.')) {
      *integral = false;
      if (digits() == 0) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      *integral = false;
      // At most one sign is taken, so "1e+-5" fails for want of digits.
      if (!Eat('+')) Eat('-');
      if (digits() == 0) return false;
    }
    *out = s_.substr(start, pos_ - start);
    return true;
  }

  bool Hex4(char32_t* out) {
    if (s_.size() - pos_ < 4) return false;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(s_[pos_ + k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  // A string token. Without escapes *out views the input; with them the decoded text is put
  // in *buf and *out views that.
  bool String(std::string_view* out, std::string* buf) {
    if (!Eat('"')) return false;
    const std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < s_.size() && kPlain[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (escaped) buf->append(s_, run, pos_ - run);
      if (pos_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        // The first escape switches from viewing to copying. For ab\ncd, "ab" is copied here,
        // Escape adds the line feed, and the next run appends "cd". The assign also clears what an
        // earlier string left in the buffer.
        if (!escaped) buf->assign(s_, start, pos_ - start);
        escaped = true;
        ++pos_;
        if (!Escape(buf)) return false;
      } else if (c >= 0x80) {
        const string_tools::utf8::Decoded d = string_tools::utf8::Decode(s_, pos_);
        if (!d.valid) return false;
        if (escaped) buf->append(s_, pos_, d.len);
        pos_ += d.len;
      } else {
        return false;  // a control character
      }
    }
    *out = escaped ? std::string_view(*buf) : s_.substr(start, pos_ - start);
    // The closing quote is passed only now, as pos_ marked the end of the view above.
    ++pos_;
    return true;
  }

  bool Escape(std::string* buf) {
    if (pos_ >= s_.size()) return false;
    const char e = s_[pos_++];
    switch (e) {
      case '"':
        *buf += '"';
        return true;
      case '\\':
        *buf += '\\';
        return true;
      case '/':
        *buf += '/';
        return true;
      case 'b':
        *buf += '\b';
        return true;
      case 'f':
        *buf += '\f';
        return true;
      case 'n':
        *buf += '\n';
        return true;
      case 'r':
        *buf += '\r';
        return true;
      case 't':
        *buf += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp = 0;
    if (!Hex4(&cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which is read below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    string_tools::utf8::Append(*buf, cp);
    return true;
  }

  // Not owned: the text must outlive the scanner and the views it hands out.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// True means the text is well formed and the known members have fitting types, not that a claim is
// present. A missing member leaves its field as the caller passed it, and a repeated one
// overwrites the earlier value.
bool ParsePayload(std::string_view json, JWTClaims* c) {
  JsonScanner scan(json);
  return scan.Object([&](std::string_view key) {
    if (key == "user_id") return scan.Int64(&c->UserID);
    if (key == "user_email") return scan.Text(&c->UserEmail);
    if (key == "roles") return scan.TextList(&c->Roles);
    if (key == "iss") return scan.Text(&c->Issuer);
    if (key == "sub") return scan.Text(&c->Subject);
    if (key == "aud") return scan.Audience(&c->Audience);
    if (key == "exp") return scan.Date(&c->ExpiresAt);
    if (key == "nbf") return scan.Date(&c->NotBefore);
    if (key == "iat") return scan.Date(&c->IssuedAt);
    if (key == "jti") return scan.Text(&c->ID);
    return scan.Skip();
  });
}

// The header's "alg"; every other member is passed over.
bool ParseAlgorithm(std::string_view json, std::string* alg) {
  JsonScanner scan(json);
  bool found = false;
  const bool ok = scan.Object([&](std::string_view key) {
    if (key != "alg") return scan.Skip();
    // Tells a header without the member from one where it is empty or null: the first fails, the
    // second succeeds with an empty alg, so the caller still has to compare the value.
    found = true;
    return scan.Text(alg);
  });
  return ok && found;
}

}  // namespace quillmoor::claims_json
