// Byte-level text helpers shared by the front, the stores and the modules: hexadecimal digits,
// Base64, percent-encoding and -decoding, UTF-8 validity, JSON string escaping, ASCII case folding
// and Go-style durations. Each exists once, here. None allocates beyond its result, throws, or depends on
// the locale.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor {

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends each byte of bytes as two hexadecimal digits, lower-case unless upper is set.
void AppendHex(std::string& out, std::string_view bytes, bool upper = false);

// Base64 (RFC 4648) in the standard ("+/") or the URL ("-_") alphabet.
enum class Base64Alphabet { kStandard, kUrl };
// Appends bytes in Base64, "="-padded to a multiple of four characters when pad is set.
void AppendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet, bool pad);
std::string Base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard, bool pad = true);
// What clients send for bytes: either alphabet (even mixed), padded (at most two "=") or not;
// unused low bits of the last character are ignored. nullopt when malformed.
std::optional<std::string> DecodeBase64(std::string_view text);
// The decoded size of an unpadded text of n characters (n % 4 != 1).
constexpr std::size_t Base64DecodedSize(std::size_t n) { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }
// The strict decode for tokens: URL alphabet, no padding, and the unused low bits of the last
// character zero, so that every value has exactly one text. Writes Base64DecodedSize(text.size())
// bytes to out (some may be written on failure).
[[nodiscard]] bool DecodeBase64UrlStrict(std::string_view text, unsigned char* out);

// RFC 3986 percent-encoding: every byte but A-Z a-z 0-9 - . _ ~ and those in keep becomes %XX
// with upper-case digits, as S3's canonical requests and URIs want.
std::string PercentEncode(std::string_view text, std::string_view keep = {});
// text with every percent-escape decoded ("+" too, as a space, when plus_is_space). On a
// malformed escape, nullopt, and *bad (when given) holds the escape as written (at most three
// characters).
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space, std::string* bad = nullptr);

// One decoded UTF-8 sequence.
struct Utf8Char {
  char32_t cp = 0;      // the code point; meaningless when !valid
  std::size_t len = 1;  // bytes consumed (1 for an invalid byte)
  bool valid = false;
};
// Decodes the sequence that starts at s[i] (i < s.size()). Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid. Inline: the text modules call it once per
// code point.
inline Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() - i < len) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};  // not a continuation byte
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

// True when s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);
// s with every byte that starts no valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// What an error text quotes of a client's value: at most kExcerptBytes of it, cut on a UTF-8
// boundary, with kExcerptMark after a cut, so that a refusal of a huge value never echoes it
// whole. The quoting helpers (QuoteBytes, string_tools::Quote) cut the same way, the mark
// after the closing quote.
inline constexpr std::size_t kExcerptBytes = 256;
inline constexpr std::string_view kExcerptMark = "…";
// The longest prefix of s of at most max_bytes that does not end inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view s, std::size_t max_bytes);
std::string Excerpt(std::string_view s);

// s in double quotes for an error text: '"' '\\' and \n \r \t get their short escapes, other
// control bytes, DEL and bytes of no well-formed sequence become \xNN (lower-case); every
// well-formed sequence beyond ASCII is kept as written. Only the first kExcerptBytes are quoted.
// (string_tools::Quote is the stricter rule, by Unicode printability.)
std::string QuoteBytes(std::string_view s);

// Appends s as a JSON string, in double quotes: quote, backslash and the control characters
// escaped (\b \f \n \r \t, else \u00xx); every other byte is copied as it is.
void AppendJsonString(std::string& out, std::string_view s);
// The same in one pass that also checks s is well-formed UTF-8: true and s appended when it is,
// false and out as it was when it is not.
[[nodiscard]] bool AppendValidJsonString(std::string& out, std::string_view s);

// ASCII lower-casing; bytes outside A-Z are kept.
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerAscii(std::string_view s);
// ASCII case-insensitive comparison (header names, media types).
bool EqualFold(std::string_view a, std::string_view b);
bool StartsWithFold(std::string_view s, std::string_view prefix);

// Parses a Go duration: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit out of ns, us (µs, μs), ms, s, m, h; "0" alone is zero. The
// whole range of int64 nanoseconds is accepted; errors read as Go's ("time: invalid duration
// \"1\"").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// A duration in seconds as log lines show it: "20s", "1.5s", "0.05s".
std::string FormatSeconds(std::chrono::nanoseconds d);

}  // namespace quillmoor
