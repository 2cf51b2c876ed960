#include "internal/modules/processor_jwt/processor_jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/text.h"

namespace quillmoor {
namespace {

using std::chrono::sys_seconds;

const Error ErrSigning = Error::New("token signing failed", Code::kInternal);
const Error ErrRandom = Error::New("token id: the random source failed", Code::kInternal);

// base64url("{"alg":"HS256","typ":"JWT"}"): every issued token starts with it.
constexpr std::string_view kHeaderHS256 = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

constexpr std::size_t kMaxDigest = EVP_MAX_MD_SIZE;

// Decoded bytes of one token part: on the stack for the usual sizes, on the heap beyond.
class PartBuffer {
 public:
  bool Decode(std::string_view part) {
    if (part.size() % 4 == 1) return false;
    size_ = Base64DecodedSize(part.size());
    if (size_ > sizeof(stack_)) heap_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
    return DecodeBase64UrlStrict(part, data());
  }
  unsigned char* data() { return heap_ ? heap_.get() : stack_; }
  std::size_t size() const { return size_; }
  std::string_view text() { return {reinterpret_cast<const char*>(data()), size_}; }

 private:
  unsigned char stack_[768];
  std::unique_ptr<unsigned char[]> heap_;
  std::size_t size_ = 0;
};

// --- JSON writing ----------------------------------------------------------------------------

// A JSON string. Bytes that are not well-formed UTF-8 become U+FFFD, so the payload is always
// valid JSON.
void AppendRepairedJsonString(std::string& out, std::string_view s) {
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
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The compact payload: members in the claims' order; the registered claims only when set.
std::string PayloadJson(const JWTClaims& c) {
  std::string out;
  out.reserve(128 + c.UserEmail.size() + (c.Roles ? c.Roles->size() * 16 : 0));
  out += "{\"user_id\":";
  AppendInt(out, c.UserID);
  out += ",\"user_email\":";
  AppendRepairedJsonString(out, c.UserEmail);
  out += ",\"roles\":";
  if (c.Roles) {
    AppendStringArray(out, *c.Roles);
  } else {
    out += "null";
  }
  const auto text = [&out](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += name;
    out += "\":";
    AppendRepairedJsonString(out, v);
  };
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
        if (Eat(',')) continue;
        if (Eat('}')) break;
        return false;
      }
    }
    SkipSpace();
    return pos_ == s_.size();
  }

  // Consumes "null" if it comes next.
  bool Null() {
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
    if (!Number(&n, &integral) || !integral) return false;
    const auto r = std::from_chars(n.data(), n.data() + n.size(), *out);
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
    v = std::floor(v);
    if (v <= -kLimit || v >= kLimit) return false;
    *out = sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(v)));
    return true;
  }

  // Any value, checked and passed over.
  bool Skip(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"': {
        std::string_view v;
        std::string buf;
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
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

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
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    string_tools::utf8::Append(*buf, cp);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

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
    found = true;
    return scan.Text(alg);
  });
  return ok && found;
}

// --- HMAC ------------------------------------------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// HMAC (RFC 2104) over OpenSSL's digests, with the key's inner and outer blocks hashed once at
// construction: a MAC then costs copying those two states and hashing the message. OpenSSL's
// one-shot HMAC() fetches its algorithms and sets the key up on every call (about 2 µs here,
// against 0.5 µs for this). Compute only reads the keyed states, so one Hmac serves every thread.
class Hmac {
 public:
  Hmac(const char* digest, std::string_view key) {
    EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
    if (md == nullptr) return;
    Prepare(md, key);
    EVP_MD_free(md);
  }

  // Writes the MAC of data to out (kMaxDigest bytes); its size, or 0 on failure.
  std::size_t Compute(std::string_view data, unsigned char* out) const {
    if (!inner_ || !outer_) return 0;
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char inner_hash[kMaxDigest];
    unsigned int n = 0;
    const bool ok = ctx && EVP_MD_CTX_copy_ex(ctx.get(), inner_.get()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), inner_hash, &n) == 1 &&
                    EVP_MD_CTX_copy_ex(ctx.get(), outer_.get()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), inner_hash, n) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &n) == 1;
    return ok ? n : 0;
  }

 private:
  void Prepare(EVP_MD* md, std::string_view key) {
    const int block = EVP_MD_get_block_size(md);
    if (block <= 0 || static_cast<std::size_t>(block) > kBlockMax) return;
    unsigned char k[kBlockMax] = {};
    if (key.size() > static_cast<std::size_t>(block)) {
      unsigned int n = 0;
      if (EVP_Digest(key.data(), key.size(), k, &n, md, nullptr) != 1) return;
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[kBlockMax];
    MdCtx inner = Keyed(md, k, 0x36, block, pad);
    MdCtx outer = Keyed(md, k, 0x5c, block, pad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    if (inner && outer) {
      inner_ = std::move(inner);
      outer_ = std::move(outer);
    }
  }

  static MdCtx Keyed(EVP_MD* md, const unsigned char* k, unsigned char fill, int block, unsigned char* pad) {
    for (int i = 0; i < block; ++i) pad[i] = k[i] ^ fill;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), pad, block) != 1) {
      return nullptr;
    }
    return ctx;
  }

  static constexpr std::size_t kBlockMax = 128;
  MdCtx inner_;
  MdCtx outer_;
};

// A version-4 UUID from the CSPRNG, in the 36-character lower-case form.
Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(ErrRandom);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    AppendHex(id, std::string_view(reinterpret_cast<const char*>(b + i), 1));
  }
  return id;
}

}  // namespace

bool JWTClaims::HasRole(std::string_view role) const {
  return Roles && std::find(Roles->begin(), Roles->end(), role) != Roles->end();
}

struct ProcessorJWT::Keys {
  explicit Keys(std::string_view secret) : hs256("SHA256", secret), hs384("SHA384", secret), hs512("SHA512", secret) {}

  // The key for a header's algorithm: only the HMAC-SHA family has one.
  const Hmac* For(std::string_view alg) const {
    if (alg == "HS256") return &hs256;
    if (alg == "HS384") return &hs384;
    if (alg == "HS512") return &hs512;
    return nullptr;
  }

  Hmac hs256;
  Hmac hs384;
  Hmac hs512;
};

ProcessorJWT::ProcessorJWT(std::string_view secret, Clock clock)
    : clock_(std::move(clock)), keys_(secret.empty() ? nullptr : std::make_unique<const Keys>(secret)) {}

ProcessorJWT::~ProcessorJWT() = default;

Result<std::string> ProcessorJWT::Sign(const JWTClaims& claims) const {
  const std::string payload = PayloadJson(claims);
  std::string token;
  token.reserve(kHeaderHS256.size() + payload.size() * 4 / 3 + 48);
  token += kHeaderHS256;
  token += '.';
  AppendBase64(token, payload, Base64Alphabet::kUrl, /*pad=*/false);
  unsigned char mac[kMaxDigest];
  const std::size_t n = keys_->hs256.Compute(token, mac);
  if (n == 0) return Fail(ErrSigning);
  token += '.';
  AppendBase64(token, std::string_view(reinterpret_cast<const char*>(mac), n), Base64Alphabet::kUrl, /*pad=*/false);
  return token;
}

Result<std::string> ProcessorJWT::GenerateAccessToken(std::int64_t user_id, const std::string& email,
                                                      const std::vector<std::string>& roles) const {
  if (!keys_) return Fail(ErrTokensOff);
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
  JWTClaims claims;
  claims.UserID = user_id;
  claims.UserEmail = email;
  claims.Roles = roles;
  claims.ExpiresAt = now + kAccessTokenLifetime;
  claims.NotBefore = now;
  claims.IssuedAt = now;
  return Sign(claims);
}

Result<std::string> ProcessorJWT::GenerateRefreshToken(std::int64_t user_id) const {
  if (!keys_) return Fail(ErrTokensOff);
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
  Result<std::string> id = NewUUID();
  if (!id) return Fail(id.error());
  JWTClaims claims;
  claims.UserID = user_id;
  claims.ExpiresAt = now + kRefreshTokenLifetime;
  claims.NotBefore = now;
  claims.IssuedAt = now;
  claims.ID = std::move(*id);
  return Sign(claims);
}

Result<JWTClaims> ProcessorJWT::GetClaims(std::string_view token) const {
  if (!keys_) return Fail(ErrInvalidToken);

  // header "." payload "." signature, and no other dot.
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Fail(ErrInvalidToken);
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(ErrInvalidToken);
  }

  PartBuffer header;
  std::string alg;
  if (!header.Decode(token.substr(0, dot1)) || !ParseAlgorithm(header.text(), &alg)) return Fail(ErrInvalidToken);
  const Hmac* key = keys_->For(alg);
  if (key == nullptr) return Fail(ErrInvalidToken);  // unexpected signing method

  // The signature before the payload is read: a forged token costs one MAC.
  const std::string_view signature = token.substr(dot2 + 1);
  unsigned char expected[kMaxDigest];
  const std::size_t n = key->Compute(token.substr(0, dot2), expected);
  if (n == 0 || signature.size() != (n * 4 + 2) / 3) return Fail(ErrInvalidToken);
  unsigned char given[kMaxDigest];
  if (!DecodeBase64UrlStrict(signature, given) || CRYPTO_memcmp(given, expected, n) != 0) return Fail(ErrInvalidToken);

  PartBuffer payload;
  JWTClaims claims;
  if (!payload.Decode(token.substr(dot1 + 1, dot2 - dot1 - 1)) || !ParsePayload(payload.text(), &claims)) {
    return Fail(ErrInvalidToken);
  }

  // No leeway. For a whole second s, now < s exactly when floor(now) < s.
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
  if (claims.ExpiresAt && !(now < *claims.ExpiresAt)) return Fail(ErrInvalidToken);
  if (claims.NotBefore && now < *claims.NotBefore) return Fail(ErrInvalidToken);
  return claims;
}

}  // namespace quillmoor
