// Any bytes: no crash; valid UTF-8 in gives valid UTF-8 out, with no hyphen, no upper-case
// ASCII letter and no Latin look-alike letter left. (White space may end up at an end: the
// hyphens go after trimming.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/string_tools/utf8.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cleaner::Service c;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = c.ClearCode(in);
  if (!string_tools::utf8::IsValid(in)) return 0;
  if (!string_tools::utf8::IsValid(out)) std::abort();
  for (char ch : out) {
    if (ch == '-' || (ch >= 'A' && ch <= 'Z')) std::abort();
    if (std::string_view("aeocpxykmthbu").find(ch) != std::string_view::npos) std::abort();
  }
  return 0;
}
