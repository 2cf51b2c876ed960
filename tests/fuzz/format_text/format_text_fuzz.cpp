// Any bytes: no crash; valid UTF-8 in gives valid UTF-8 out in which every line after the
// first is empty or indented, and no line ends in a carriage return; FormatString gives a
// result that it leaves unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/modules/formatter_utils/formatter.h"
#include "internal/modules/string_tools/utf8.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const formatter_utils::Formatter f;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = f.FormatText(in);
  const std::string line = f.FormatString(in);
  if (!string_tools::utf8::IsValid(in)) return 0;
  if (!string_tools::utf8::IsValid(text) || !string_tools::utf8::IsValid(line)) std::abort();
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
    const std::string_view rest = std::string_view(text).substr(nl + 1);
    if (!rest.empty() && rest[0] != '\n' && !rest.starts_with("    ")) std::abort();
    if (nl > 0 && text[nl - 1] == '\r') std::abort();
  }
  if (f.FormatString(line) != line) std::abort();
  return 0;
}
