// Any bytes: Unpack returns a bundle or an error, never crashes, and what it accepts keeps
// every limit: at most maxEntries entries, each within maxEntrySize, all within
// maxUnpackedSize, clean names, version 1 and a name. Memory stays bounded by the same limits
// (the run's -rss_limit_mb and malloc limit catch a reader that sizes buffers by the headers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/modules/scenario_archive/scenario_archive.h"

using namespace quillmoor;
using namespace quillmoor::scenario_archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const ScenarioArchive packer;
  const Result<Bundle> bundle = packer.Unpack(archive);
  if (!bundle) {
    if (bundle.error().Text().empty()) std::abort();
    return 0;
  }
  if (bundle->Files.size() + 1 > maxEntries) std::abort();
  std::size_t total = 0;
  for (const auto& [name, content] : bundle->Files) {
    if (!ValidateEntryPath(name) || name == kDocumentName || content.size() > maxEntrySize) std::abort();
    total += content.size();
  }
  if (total > maxUnpackedSize) std::abort();
  if (bundle->Scenario.Version != 1 || bundle->Scenario.Name.empty()) std::abort();
  return 0;
}
