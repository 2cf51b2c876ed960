// Any bytes: no crash; the result is only [a-z0-9_] without "_" at the ends or twice in a row.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/modules/string_tools/string_tools.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const string_tools::StringTools tools;
  const std::string out = tools.Transliterate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!out.empty() && (out.front() == '_' || out.back() == '_')) std::abort();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
    if (c == '_' && i > 0 && out[i - 1] == '_') std::abort();
  }
  return 0;
}
