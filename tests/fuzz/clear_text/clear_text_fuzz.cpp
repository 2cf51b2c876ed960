// Any bytes: no crash; the result is never longer than the text; valid UTF-8 in gives valid
// UTF-8 out, trimmed.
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
  const std::string out = c.ClearText(in);
  if (out.size() > in.size()) std::abort();
  if (!string_tools::utf8::IsValid(in)) return 0;
  if (!string_tools::utf8::IsValid(out)) std::abort();
  if (string_tools::utf8::Trim(out).size() != out.size()) std::abort();
  return 0;
}
