#include "internal/platform/smtp/header_words.h"

#include "internal/platform/smtp/utf8.h"

namespace quillmoor::smtp {
namespace {

constexpr std::string_view kOpen = "=?utf-8?q?";
constexpr std::string_view kClose = "?=";
constexpr std::size_t kMaxPayload = kMaxEncodedWord - kOpen.size() - kClose.size();

bool IsPlain(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  }
  return true;
}

// Appends the Q form of one byte.
void AppendQ(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (c == ' ') {
    out += '_';
  } else if (c > 0x20 && c <= 0x7E && c != '=' && c != '?' && c != '_') {
    out += static_cast<char>(c);
  } else {
    out += '=';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  if (IsPlain(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 3 + text.size() / 15 * (kOpen.size() + kClose.size() + 1) + kMaxEncodedWord);
  std::string unit;
  std::size_t payload = 0;
  out += kOpen;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) len = 1;
    unit.clear();
    for (std::size_t k = 0; k < len; ++k) AppendQ(unit, static_cast<unsigned char>(text[i + k]));
    if (payload + unit.size() > kMaxPayload) {
      out += kClose;
      out += ' ';
      out += kOpen;
      payload = 0;
    }
    out += unit;
    payload += unit.size();
    i += len;
  }
  out += kClose;
  return out;
}

}  // namespace quillmoor::smtp
