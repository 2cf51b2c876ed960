#include "cmd/quillmoor_server/front/text.h"

#include <cstdint>

#include "internal/platform/text.h"

namespace quillmoor::front {

std::string Quote(std::string_view whole) {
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
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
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

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string_view s = text;
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (text.size() - s.size() > 2 || s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace quillmoor::front
