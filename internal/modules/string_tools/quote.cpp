/*
 * Writes a name as a quoted, escaped literal in one pass over its excerpt. Each round decodes one
 * code point: a malformed byte is escaped alone, the switch picks the short escapes, and the rest
 * is copied or written as fixed-width hexadecimal.
 */
#include "internal/modules/string_tools/quote.h"

#include <unicode/uchar.h>

#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/text.h"

namespace quillmoor::string_tools {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly digits digits, zero-padded and highest first: 0x1B gives 1b for 2 and 001b for 4.
// Higher bits are dropped, so the caller must choose a wide enough form.
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Separators are left out of the mask, so U+00A0 is escaped; the ASCII space passes through the
  // branch above.
  constexpr std::uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

}  // namespace

std::string Quote(std::string_view whole) {
  const std::string_view s = Utf8Prefix(whole, kExcerptBytes);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    const char32_t cp = d.cp;
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(cp)) {
      utf8::Append(out, cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
  }
  out.push_back('"');
  if (s.size() < whole.size()) out += kExcerptMark;
  return out;
}

}  // namespace quillmoor::string_tools
