/*
 * Turns text into a bounded, quoted excerpt for error messages, walking it one UTF-8 character at
 * a time.
 */
#include "cmd/quillmoor_server/front/text.h"

#include "internal/platform/text.h"

namespace quillmoor::front {

std::string Quote(std::string_view whole) {
  const std::string_view s = Utf8Prefix(whole, kExcerptBytes);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    const Utf8Char d = DecodeUtf8(s, i);
    // Valid multi-byte characters are copied whole and skip the escapes below.
    if (d.valid && d.len > 1) {
      out.append(s.substr(i, d.len));
      i += d.len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // The byte 0x01 becomes \x01; an invalid byte is escaped alone, and decoding resumes at the
    // next one.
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

}  // namespace quillmoor::front
