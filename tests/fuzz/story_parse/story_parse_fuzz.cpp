// Any bytes: the parser returns a story or an error, never throws or crashes. A story it
// accepts writes out as valid UTF-8 and reads back to the same value, in both list forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/modules/story/story.h"
#include "internal/modules/string_tools/utf8.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = story::Parse(text);
  if (!parsed) {
    if (parsed.error().Text().empty()) std::abort();
    return 0;
  }
  for (story::EmptyLists form : {story::EmptyLists::kArray, story::EmptyLists::kNull}) {
    const auto written = story::Serialize(*parsed, form);
    if (!written || !string_tools::utf8::IsValid(*written)) std::abort();
    const auto again = story::Parse(*written);
    if (!again || *again != *parsed) std::abort();
  }
  return 0;
}
