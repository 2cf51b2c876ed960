/*
 * Converts bytes and texts between their raw and written forms, and checks or shortens them on the
 * way. The Append functions add to a string the caller owns, and several other functions are built
 * on them: the hexadecimal one also serves percent-encoding and both kinds of escaping. The code
 * that looks at UTF-8 falls back on DecodeUtf8, which reports a length of 1 for an invalid byte,
 * so a loop that adds the length always moves on. The only shared data are constant tables, so
 * calls do not affect one another.
 */
#include "internal/platform/text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quillmoor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kBase64Standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// kUrlDecode[k][c]: the 6-bit value of c put in place k of a 24-bit group, or kBad for a
// character outside the URL alphabet; OR-ing four lookups decodes a group and flags any stranger.
constexpr std::uint32_t kBad = 1u << 24;
// Built at compile time. The 6-bit values fill bits 0 to 23 and kBad is bit 24, so the mark
// survives the OR whatever the other three places hold.
constexpr std::array<std::array<std::uint32_t, 256>, 4> kUrlDecode = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (auto& row : t) row.fill(kBad);
  for (std::uint32_t i = 0; i < kBase64Url.size(); ++i) {
    const auto c = static_cast<unsigned char>(kBase64Url[i]);
    t[0][c] = i << 18;
    t[1][c] = i << 12;
    t[2][c] = i << 6;
    t[3][c] = i;
  }
  return t;
}();

// The value of a character of either alphabet, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

Error InvalidDuration(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text);
  quoted.push_back('"');
  return Error::New("time: invalid duration " + quoted, Code::kInvalidArgument);
}

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t UnitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  // Two code points look like the micro prefix: U+00B5 (micro sign) and U+03BC (Greek mu). Both
  // spellings are matched by their UTF-8 bytes.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60ull * 1'000'000'000;
  if (unit == "h") return 3600ull * 1'000'000'000;
  return 0;
}

}  // namespace

void AppendHex(std::string& out, std::string_view bytes, bool upper) {
  const char* digits = upper ? kUpperHexDigits : kHexDigits;
  for (char ch : bytes) {
    // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
    // would index outside the digits.
    auto b = static_cast<unsigned char>(ch);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
}

void AppendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view a = alphabet == Base64Alphabet::kUrl ? kBase64Url : kBase64Standard;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, which is exact with
  // padding and slightly more than needed without.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form one 24-bit number that is read back as four 6-bit indexes: "Man" becomes
    // "TWFu".
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One byte left over fills two characters, the second with four zero low bits: "M" becomes "TQ",
  // then "==" when padded. Two bytes fill three characters with two zero low bits.
  if (n - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (pad) out += '=';
  }
}

std::string Base64(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  std::string out;
  AppendBase64(out, bytes, alphabet, pad);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // A single character beyond whole groups carries 6 bits, too few for a byte, so no encoder
  // produces that length. The number of "=" is not matched against the length, only capped at two.
  if (text.size() - s.size() > 2 || s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(Base64DecodedSize(s.size()));
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // acc is never cleared: old bits move up and fall off the top, and only the lowest bits not
    // yet written matter. For "TQ" it reaches 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77,
    // "M", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool DecodeBase64UrlStrict(std::string_view in, unsigned char* out) {
  if (in.size() % 4 == 1) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t groups = in.size() / 4;
  // Collects the marks of all groups so that the loop needs no branch per group. The verdict comes
  // only at the end, after bytes have been written, so out must not be used when the result is
  // false.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < groups; ++g, p += 4, out += 3) {
    const std::uint32_t w = kUrlDecode[0][p[0]] | kUrlDecode[1][p[1]] | kUrlDecode[2][p[2]] | kUrlDecode[3][p[3]];
    bad |= w;
    out[0] = static_cast<unsigned char>(w >> 16);
    out[1] = static_cast<unsigned char>(w >> 8);
    out[2] = static_cast<unsigned char>(w);
  }
  const std::size_t rest = in.size() % 4;
  if (rest == 0) return (bad & kBad) == 0;
  const std::uint32_t w = kUrlDecode[0][p[0]] | kUrlDecode[1][p[1]] | (rest == 3 ? kUrlDecode[2][p[2]] : 0);
  bad |= w;
  out[0] = static_cast<unsigned char>(w >> 16);
  if (rest == 3) out[1] = static_cast<unsigned char>(w >> 8);
  // The bits below the last whole byte must be zero, or two texts would decode to the same bytes.
  // "TQ" passes; "TR" also yields "M" but leaves 0x1000 in the low 16 bits, so it is refused.
  const std::uint32_t unused = rest == 2 ? (w & 0xFFFF) : (w & 0xFF);
  return (bad & kBad) == 0 && unused == 0;
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // A "%" is escaped like any other byte unless keep holds it, so encoding a text twice changes
    // it twice: "%" becomes "%25", then "%2525".
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHex(out, std::string_view(&ch, 1), /*upper=*/true);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space, std::string* bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A digit past the end counts as a bad one, so "%4" at the end of the text is refused and
    // reported as "%4"; substr stops at the end by itself.
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad) *bad = std::string(text.substr(i, 3));
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  // ASCII eight bytes at a time and two-byte sequences (Cyrillic) without a full decode: the
  // texts here are mostly one or the other.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    std::uint64_t w;
    // The mask tests the top bit of eight bytes at once. The copy runs only after the bounds
    // check, and memcpy allows a position that is not aligned for a 64-bit read.
    if (i + 8 <= n && (std::memcpy(&w, p + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
    } else if (p[i] < 0x80) {
      ++i;
    } else if (p[i] >= 0xC2 && p[i] <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
    } else {
      const Utf8Char d = DecodeUtf8(s, i);
      if (!d.valid) return false;
      i += d.len;
    }
  }
  return true;
}

std::string_view Utf8Prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // A bound inside a sequence moves back to its start (a sequence has at most 3 continuation bytes).
  std::size_t end = max_bytes;
  // s[end] is in range because s is longer than max_bytes. For "aé" (61 C3 A9) and a limit of 2,
  // end stands on A9, steps back to C3 and leaves "a". The limit of three steps keeps a malformed
  // run of continuation bytes from eating the whole prefix.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return s.substr(0, end);
}

std::string Excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return std::string(s);
  std::string out(Utf8Prefix(s, kExcerptBytes));
  // The mark comes on top of the limit, so the result can be longer than kExcerptBytes.
  out += kExcerptMark;
  return out;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char d = DecodeUtf8(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // An invalid byte advances by one, so decoding resumes at the very next byte: a three-byte
    // character cut to E2 82 becomes two replacement characters.
    i += d.len;
  }
  return out;
}

namespace {

// How many bytes from the start of s need no escape in a JSON string: eight at a time while
// none of them is a control character, '"' or '\\' (a long text is mostly such runs).
std::size_t PlainJsonRun(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // Subtracting 1 from each byte sets the top bit of a zero byte, and ~v rules out bytes that had
  // it set already. A borrow can also mark the byte above a real zero, which does no harm as only
  // "some or none" is asked. XOR with a repeated character turns each match into a zero byte.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    bool control = ((w - 0x20 * kOnes) & ~w & kHighs) != 0;  // a byte below 0x20
    if (control || has_zero(w ^ ('"' * kOnes)) || has_zero(w ^ ('\\' * kOnes))) break;
  }
  // Finds the exact place within the eight bytes that stopped the loop above, and handles a tail
  // shorter than eight.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// The escape of one byte that PlainJsonRun stops at (a control character, quote or backslash).
void AppendJsonEscape(std::string& out, char ch) {
  switch (ch) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      AppendHex(out, std::string_view(&ch, 1));
  }
}

}  // namespace

std::string QuoteBytes(std::string_view whole) {
  // The cut is made on the source bytes before escaping, so the quoted text may be several times
  // longer than kExcerptBytes: a byte written as \xNN takes four characters.
  const std::string_view s = Utf8Prefix(whole, kExcerptBytes);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    const Utf8Char d = DecodeUtf8(s, i);
    if (d.valid && d.len > 1) {
      out.append(s.substr(i, d.len));
      i += d.len;
      continue;
    }
    // What is left here is one byte, either ASCII or part of no valid sequence. In the switch,
    // continue goes on to the next byte of s, while break leads to the test below.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (d.valid && c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else {
      out += "\\x";
      AppendHex(out, std::string_view(&ch, 1));
    }
  }
  out.push_back('"');
  if (s.size() < whole.size()) out += kExcerptMark;
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // Each round copies one plain run, possibly empty, and then escapes the single byte that ended
    // it, so s shrinks every time.
    std::size_t plain = PlainJsonRun(s);
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
    AppendJsonEscape(out, s.front());
    s.remove_prefix(1);
  }
  out.push_back('"');
}

bool AppendValidJsonString(std::string& out, std::string_view s) {
  // Remembers where this string began, so that a failure in a later run also removes the opening
  // quote and the runs already copied, leaving what out held before.
  const std::size_t start = out.size();
  out.push_back('"');
  while (!s.empty()) {
    // A run that needs no escape is copied whole once it is checked (a sequence cut by the
    // run's end is cut by an escape, so invalid either way).
    const std::size_t plain = PlainJsonRun(s);
    if (!ValidUtf8(s.substr(0, plain))) {
      out.resize(start);
      return false;
    }
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
    AppendJsonEscape(out, s.front());
    s.remove_prefix(1);
  }
  out.push_back('"');
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so different sizes settle the answer, and the loop may
  // index b by a's size.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string FormatSeconds(std::chrono::nanoseconds d) {
  char text[32];
  // %g keeps six significant digits and drops trailing zeros: 1500 ms gives "1.5s", while 1234567
  // s gives "1.23457e+06s".
  std::snprintf(text, sizeof text, "%gs", std::chrono::duration<double>(d).count());
  return text;
}

// Adds up number-and-unit pairs as an unsigned count of nanoseconds and applies the sign last:
// "1h30m" is 3600 s plus 1800 s. A pair may repeat a unit or come in any order.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are zero as well. Any other number without a unit,
  // even "00", is refused further down.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(text));

  // One more than the largest positive value, because the smallest int64 has this magnitude; the
  // positive case is narrowed after the loop.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // |min int64|
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The whole part.
    std::uint64_t whole = 0;
    bool whole_overflow = false;
    std::size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (!whole_overflow) {
        // Checked before multiplying: up to kMax / 10 the product plus a digit still fits in 64
        // bits. After an overflow the digits are still skipped, so i ends up at the unit.
        if (whole > kMax / 10) {
          whole_overflow = true;
        } else {
          whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
          whole_overflow = whole > kMax;
        }
      }
      ++i;
    }
    bool had_whole = i > 0;
    // The fraction, kept as digits scaled by a power of ten.
    std::uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      bool frac_overflow = false;
      while (i < s.size() && IsDigit(s[i])) {
        if (!frac_overflow) {
          // Dropped digits leave both frac and frac_scale alone, so their ratio stays right, cut
          // after about 19 digits.
          if (frac > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            frac_overflow = true;  // further digits cannot change the result
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
            frac_scale *= 10;
          }
        }
        ++i;
      }
      had_frac = i > start;
    }
    // Refuses a unit with no number, such as "s" or ".s"; "1.s" and ".5s" both pass.
    if (!had_whole && !had_frac) return Fail(InvalidDuration(text));
    if (whole_overflow) return Fail(InvalidDuration(text));
    // The unit runs up to the next digit or dot.
    std::size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    // Reached by "1", where the text ends, and by "1.2.3s", where a second dot follows the
    // fraction.
    if (u == i) {
      return Fail(Error::New("time: missing unit in duration \"" + std::string(text) + "\"", Code::kInvalidArgument));
    }
    std::string_view unit = s.substr(i, u - i);
    std::uint64_t scale = UnitScale(unit);
    if (scale == 0) {
      return Fail(
          Error::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) + "\"",
                     Code::kInvalidArgument));
    }
    if (whole > kMax / scale) return Fail(InvalidDuration(text));
    std::uint64_t v = whole * scale;
    if (frac > 0) {
      // For "1.5h", frac is 5 and frac_scale 10, so 5 * (3.6e12 / 10) = 1.8e12 ns is added to the
      // whole hour. The cast drops any part of a nanosecond: "0.5ns" is zero.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(scale) / frac_scale));
      if (v > kMax) return Fail(InvalidDuration(text));
    }
    total += v;
    if (total > kMax) return Fail(InvalidDuration(text));
    s.remove_prefix(u);
  }
  if (!negative && total > kMax - 1) return Fail(InvalidDuration(text));
  // A magnitude of 2^63 has no positive int64 to negate, so the minimum is given directly.
  std::int64_t signed_total =
      negative ? (total == kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(total))
               : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

}  // namespace quillmoor
