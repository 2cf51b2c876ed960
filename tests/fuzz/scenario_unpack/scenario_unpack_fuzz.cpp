// Any bytes: Unpack returns a bundle or an error, never crashes, and what it accepts keeps
// every limit: at most maxEntries entries, each within maxEntrySize, all within
// maxUnpackedSize, clean names, version 1 and a name; every entry it lists reads back, and
// resolving the document's references either fails or leaves no "images/" reference behind.
// Memory stays bounded by the same limits (the run's -rss_limit_mb and malloc limit catch a
// reader that sizes buffers by the headers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "internal/modules/scenario_archive/scenario_archive.h"

using namespace quillmoor;
using namespace quillmoor::scenario_archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const ScenarioArchive packer;
  Result<Bundle> bundle = packer.Unpack(archive);
  if (!bundle) {
    if (bundle.error().Text().empty()) std::abort();
    return 0;
  }
  if (bundle->Files.Count() + 1 > maxEntries) std::abort();
  std::size_t total = 0;
  for (const std::string& name : bundle->Files.Names()) {
    const Result<std::string> content = bundle->Files.Read(name);
    if (!content || !ValidateEntryPath(name) || name == kDocumentName || content->size() > maxEntrySize) std::abort();
    total += content->size();
  }
  if (total > maxUnpackedSize) std::abort();
  if (bundle->Scenario.Version != 1 || bundle->Scenario.Name.empty()) std::abort();

  Bundle resolved = std::move(*bundle);
  const StoreFile store = [](std::string_view, std::string& content) -> Result<std::string> {
    return "stored" + std::to_string(content.size());
  };
  if (ResolveFiles(resolved, "", store)) {
    auto packed = [](const std::string& reference) { return reference.starts_with(kFilesFolder); };
    if (packed(resolved.Scenario.Image)) std::abort();
    for (const story::Place& p : resolved.Scenario.Story.Places) {
      if (packed(p.Image)) std::abort();
      for (const story::Application& a : p.Applications) {
        if (packed(a.Image)) std::abort();
      }
    }
    if (resolved.Scenario.Story.Introduction && packed(resolved.Scenario.Story.Introduction->Audio)) std::abort();
  }
  return 0;
}
