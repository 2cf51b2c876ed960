// Any bytes, as a subject and as a recipient. The encoder's words stay within 75 characters,
// use only their alphabet, decode back to exactly the input and, for UTF-8 input, each hold whole
// characters. The mailbox check never crashes, and what it accepts has an addr-spec that passes
// the check again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/smtp/address.h"
#include "internal/platform/smtp/header_words.h"
#include "internal/platform/text.h"

using namespace quillmoor;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

void CheckEncoder(std::string_view in) {
  const std::string out = smtp::EncodeHeaderText(in);
  if (out == in) {
    for (char ch : in) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 || c > 0x7E) && c != '\t') std::abort();
    }
    return;
  }
  std::string decoded;
  std::size_t start = 0;
  while (true) {
    std::size_t end = out.find(' ', start);
    std::string_view word = std::string_view(out).substr(start, end == std::string::npos ? end : end - start);
    if (word.size() > smtp::kMaxEncodedWord || !word.starts_with("=?utf-8?q?") || !word.ends_with("?=")) std::abort();
    std::string bytes;
    std::string_view payload = word.substr(10, word.size() - 12);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      char c = payload[i];
      if (c == '_') {
        bytes += ' ';
      } else if (c == '=') {
        if (i + 2 >= payload.size()) std::abort();
        bytes += static_cast<char>(Hex(payload[i + 1]) * 16 + Hex(payload[i + 2]));
        i += 2;
      } else if (c > 0x20 && c < 0x7F && c != '?') {
        bytes += c;
      } else {
        std::abort();
      }
    }
    if (ValidUtf8(in) && !ValidUtf8(bytes)) std::abort();  // a character split between words
    decoded += bytes;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (decoded != in) std::abort();
}

void CheckMailbox(std::string_view in) {
  auto box = smtp::ParseMailbox(in);
  if (!box) {
    if (!box.error().Text().starts_with("mail: ")) std::abort();
    return;
  }
  if (box->AddrSpec.find('@') == std::string::npos) std::abort();
  for (char c : box->AddrSpec + box->Name) {
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  auto again = smtp::ParseMailbox(box->AddrSpec);
  if (!again || again->AddrSpec != box->AddrSpec || !again->Name.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckEncoder(in);
  CheckMailbox(in);
  return 0;
}
