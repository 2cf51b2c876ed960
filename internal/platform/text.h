// Byte-level text helpers shared by the front, the stores and the modules: hexadecimal digits,
// percent-decoding, UTF-8 validity, JSON string escaping, ASCII case folding and Go-style
// durations. Each exists once, here. None allocates beyond its result, throws, or depends on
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
// Appends each byte of bytes as two lower-case hexadecimal digits.
void AppendHex(std::string& out, std::string_view bytes);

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
// above U+10FFFF and truncated sequences are invalid.
Utf8Char DecodeUtf8(std::string_view s, std::size_t i);
// True when s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);
// s with every byte that starts no valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Appends s as a JSON string, in double quotes: quote, backslash and the control characters
// escaped (\b \f \n \r \t, else \u00xx); every other byte is copied as it is.
void AppendJsonString(std::string& out, std::string_view s);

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

}  // namespace quillmoor
