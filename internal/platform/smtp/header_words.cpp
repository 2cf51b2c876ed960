/*
 * Makes header text ASCII: plain text passes through, and other text is escaped one character at a
 * time into a unit that is added whole to the current encoded word.
 */
#include "internal/platform/smtp/header_words.h"

#include "internal/platform/text.h"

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
  // Q encoding writes a space as an underscore, which is why a real underscore has to be escaped
  // below.
  if (c == ' ') {
    out += '_';
  } else if (c > 0x20 && c <= 0x7E && c != '=' && c != '?' && c != '_') {
    out += static_cast<char>(c);
  } else {
    out += '=';
    const char byte = static_cast<char>(c);
    AppendHex(out, std::string_view(&byte, 1), /*upper=*/true);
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
    const std::size_t len = DecodeUtf8(text, i).len;  // an invalid byte goes alone
    unit.clear();
    for (std::size_t k = 0; k < len; ++k) AppendQ(unit, static_cast<unsigned char>(text[i + k]));
    // "é" becomes "=C3=A9", six characters. Ten of them fill 60 of the 63 allowed; an eleventh
    // would make 66, so it opens a new word.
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
