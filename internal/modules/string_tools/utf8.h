// UTF-8 scanning shared by the text helpers: code point decoding, Unicode white space and
// simple lower-casing. Invalid bytes are never dropped or replaced by these functions: a byte
// that does not start a well-formed sequence counts as one non-space unit of its own and is
// copied as it is, so malformed input is kept rather than silently rewritten.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/text.h"

namespace quillmoor::string_tools::utf8 {

// Decoding and the validity test are the platform's (internal/platform/text.h), under the
// names the string tools use.
using Decoded = Utf8Char;
// Decodes the code point that starts at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid, as are truncated sequences.
inline Decoded Decode(std::string_view s, std::size_t i) { return DecodeUtf8(s, i); }

// Appends cp (a valid scalar value) encoded as UTF-8.
void Append(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool IsSpace(char32_t cp);

// Simple (one code point to one code point) Unicode lower-casing.
char32_t ToLower(char32_t cp);

// True when s is well-formed UTF-8.
inline bool IsValid(std::string_view s) { return ValidUtf8(s); }

// s without leading and trailing white space.
std::string_view Trim(std::string_view s);

// Appends s lower-cased, code point by code point, to out.
void AppendLower(std::string& out, std::string_view s);

}  // namespace quillmoor::string_tools::utf8
