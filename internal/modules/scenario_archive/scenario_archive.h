// The scenario archive: one ZIP file with "scenario.json" (title, description, cover and story)
// and an "images/<base name>" entry for every file the story refers to.
//
//   export: record ──Pack(getFile)──▶ archive bytes
//   import: archive bytes ──Unpack──▶ Bundle{document, entry bytes by name} ──▶ the caller
//           stores the files it needs and then the scenario
//
// Archives are built and read whole in memory; the limits below bound what one call holds.
// Reading never trusts a size written in the archive: each entry is read up to its limit
// plus one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/modules/story/story.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/repos/records/records.h"

namespace quillmoor::scenario_archive {

inline constexpr std::size_t maxArchiveSize = 32u << 20;    // bytes of an archive to read
inline constexpr std::size_t maxEntries = 500;              // entries of an archive to read, folders too
inline constexpr std::size_t maxEntrySize = 32u << 20;      // unpacked bytes of one entry
inline constexpr std::size_t maxUnpackedSize = 128u << 20;  // unpacked bytes of all entries
inline constexpr std::size_t maxPackSize = 256u << 20;      // bytes of the files put into one archive

// The name of the document entry at the archive's root.
inline constexpr std::string_view kDocumentName = "scenario.json";
// The folder of the file entries.
inline constexpr std::string_view kFilesFolder = "images/";

// "scenario.json". File references inside it that were packed read "images/<base name>".
struct ScenarioJSON {
  std::int64_t Version = 0;  // 1 in every archive written
  std::string Name;
  std::string Description;  // empty when the scenario has none
  std::string Image;        // the cover's file reference, empty when none
  story::Story Story;
  bool operator==(const ScenarioJSON&) const = default;
};

// What an archive holds: the document and the content of every other entry (folders
// excepted) by entry name. Entries no reference names are kept too; the caller decides.
struct Bundle {
  ScenarioJSON Scenario;
  std::map<std::string, std::string> Files;
};

// Fetches a stored file's content by storage name.
using GetFile = std::function<Result<std::string>(const Context& ctx, std::string_view storage_name)>;

class IScenarioArchive {
 public:
  virtual ~IScenarioArchive() = default;

  // The archive of scenario (nullptr: none), its files fetched with getFile by storage name
  // (the reference without a leading domain). References that are empty or absolute
  // "http(s)://" addresses are left as they are and not packed. The same record and file
  // contents give the same bytes.
  virtual Result<std::string> Pack(const Context& ctx, const repos::Scenario* scenario, std::string_view domain,
                                   const GetFile& getFile) const = 0;

  // Reads and checks an archive. The bundle owns copies of the entries it keeps; archive is
  // only read during the call.
  virtual Result<Bundle> Unpack(std::string_view archive) const = 0;
};

// Holds no state; safe to share between threads.
class ScenarioArchive final : public IScenarioArchive {
 public:
  Result<std::string> Pack(const Context& ctx, const repos::Scenario* scenario, std::string_view domain,
                           const GetFile& getFile) const override;
  Result<Bundle> Unpack(std::string_view archive) const override;
};

// The entry name of a file reference ("images/" and the base name of the reference without a
// leading domain), or nullopt when the reference is not packed (empty once the domain is
// removed, or an "http://" / "https://" address in any letter case).
std::optional<std::string> ImagePath(std::string_view reference, std::string_view domain);

// Stores a file of an archive being imported (entry name, content) and returns its new storage
// name, or the store's error.
using StoreFile = std::function<Result<std::string>(std::string_view entry_name, const std::string& content)>;

// Replaces every "images/…" file reference of an imported document (a leading domain is
// looked through) by the storage name store gives its entry, in this order: the cover, each
// place's image and then its evidence, the introduction's audio. Each entry is stored once,
// however many references name it; other references stay as they are. Fails, leaving what was
// already stored to the caller, on a reference to an entry that files lacks or on a store
// failure.
Result<void> ResolveFiles(ScenarioJSON& document, const std::map<std::string, std::string>& files,
                          std::string_view domain, const StoreFile& store);

// Success when name is a relative, clean "/"-separated path: not empty, no backslash, no
// leading "/", no empty, "." or ".." parts, no trailing "/".
Result<void> ValidateEntryPath(std::string_view name);

}  // namespace quillmoor::scenario_archive
