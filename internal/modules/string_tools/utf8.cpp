/*
 * Encodes, classifies, trims and lower-cases UTF-8 text one code point at a time. ASCII is handled
 * directly and other code points go to ICU. Trim and AppendLower decode their input first and use
 * the per-character functions only on valid sequences.
 */
#include "internal/modules/string_tools/utf8.h"

#include <unicode/uchar.h>

namespace quillmoor::string_tools::utf8 {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool IsAsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte carries the high bits and each following byte six more: U+0451 becomes 0xD1
    // (0xC0 | 0x11) and 0x91 (0x80 | 0x11).
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsSpace(char32_t cp) {
  if (cp < 0x80) return IsAsciiSpace(static_cast<unsigned char>(cp));
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(LowerAscii(static_cast<char>(cp)));
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

std::string_view Trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = Decode(s, begin);
    if (!d.valid || !IsSpace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most three continuation bytes) and
    // accept it only when it decodes to exactly the remaining bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && IsContinuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const Decoded d = Decode(s, start);
    // The length test keeps stray bytes: for a space followed by a lone 0x80, the scan steps back
    // to the space, which decodes to one byte and not two, so trimming stops there.
    if (!d.valid || start + d.len != end || !IsSpace(d.cp)) break;
    end = start;
  }
  // The result is a view into s and owns nothing; it is empty when s is all white space.
  return s.substr(begin, end - begin);
}

// s must not view out itself, because appending can reallocate out's buffer.
void AppendLower(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(LowerAscii(s[i]));
      ++i;
      continue;
    }
    const Decoded d = Decode(s, i);
    if (d.valid) {
      // The lower-case form can have a different byte length, as with the three-byte Kelvin sign
      // U+212A, which becomes a one-byte "k".
      Append(out, ToLower(d.cp));
    } else {
      out.push_back(s[i]);
    }
    i += d.len;
  }
}

}  // namespace quillmoor::string_tools::utf8
