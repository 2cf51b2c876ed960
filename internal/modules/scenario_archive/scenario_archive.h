// The scenario archive: one ZIP file with "scenario.json" (title, description, cover and story)
// and an "images/<base name>" entry for every file the story refers to.
//
//   export: record ──Pack(getFile)──▶ archive bytes
//   import: archive bytes ──Unpack──▶ Bundle{document, entries by name} ──ResolveFiles──▶
//           the caller stores each referenced entry, then the scenario
//
// Archives are built and read whole in memory; the limits below bound what one call holds.
// Reading never trusts a size written in the archive: each entry is read up to its limit
// plus one byte. Unpack reads every entry once to check it, keeping only the document; an
// entry's bytes are unpacked again when the import asks for them, one at a time, so that an
// import holds the archive, the document and one file rather than everything unpacked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/story/story.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/repos/records/records.h"

struct zip;  // libzip's archive handle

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

// The entries of a checked archive other than the document and folders, by name. Contents
// are unpacked from the archive on each Read, so the archive bytes given to Unpack must
// outlive this value. Not safe for concurrent use; movable, not copyable.
class ArchiveFiles {
 public:
  ArchiveFiles() = default;
  ArchiveFiles(ArchiveFiles&&) = default;
  ArchiveFiles& operator=(ArchiveFiles&&) = default;
  // Copies would share one reader of the archive.
  ArchiveFiles(const ArchiveFiles&) = delete;
  ArchiveFiles& operator=(const ArchiveFiles&) = delete;

  // Entry names in ascending byte order.
  std::vector<std::string> Names() const;
  bool Contains(std::string_view name) const { return entries_.contains(name); }
  std::size_t Count() const { return entries_.size(); }
  // The entry's content; an unknown name fails with "в архиве нет записи %q".
  Result<std::string> Read(std::string_view name) const;
  // An entry whose name says UTF-8 but holds a control character or broken UTF-8: the ZIP
  // reader cannot take it, so it is not read; a reference to it is refused as an invalid name.
  bool Unreadable(std::string_view name) const { return unreadable_.contains(name); }

 private:
  friend class ScenarioArchive;
  std::set<std::string, std::less<>> unreadable_;
  std::shared_ptr<void> bytes_;  // a patched copy of the archive that zip_ reads, when one was made
  struct Entry {
    std::uint64_t index = 0;
    std::uint64_t size = 0;  // as counted when the archive was checked
  };
  std::shared_ptr<::zip> zip_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// What an archive holds: the document and every other entry but folders. Entries that no
// reference names are listed too; the caller decides what to store.
struct Bundle {
  ScenarioJSON Scenario;
  ArchiveFiles Files;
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

  // Reads and checks an archive: every limit, entry name and the document. The bundle reads
  // its files from archive, which must outlive it.
  virtual Result<Bundle> Unpack(std::string_view archive) const = 0;
  // A temporary archive would be gone before the bundle reads its files.
  Result<Bundle> Unpack(std::string&& archive) const = delete;
};

// Holds no state; safe to share between threads.
class ScenarioArchive final : public IScenarioArchive {
 public:
  Result<std::string> Pack(const Context& ctx, const repos::Scenario* scenario, std::string_view domain,
                           const GetFile& getFile) const override;
  Result<Bundle> Unpack(std::string_view archive) const override;
  Result<Bundle> Unpack(std::string&& archive) const = delete;
};

// The entry name of a file reference ("images/" and the base name of the reference without a
// leading domain), or nullopt when the reference is not packed (empty once the domain is
// removed, or an "http://" / "https://" address in any letter case).
std::optional<std::string> ImagePath(std::string_view reference, std::string_view domain);

// Stores a file of an archive being imported (entry name, content) and returns its new storage
// name, or the store's error. The content may be moved from.
using StoreFile = std::function<Result<std::string>(std::string_view entry_name, std::string& content)>;

// Replaces every "images/…" file reference of bundle's document (a leading domain is looked
// through) by the storage name store gives its entry, in this order: the cover, each place's
// image and then its evidence, the introduction's audio. Each entry is unpacked and stored
// once, however many references name it, and dropped before the next; other references stay
// as they are. Fails, leaving what was already stored to the caller, on a reference to an
// entry the archive lacks or on a read or store failure.
Result<void> ResolveFiles(Bundle& bundle, std::string_view domain, const StoreFile& store);

// Success when name is a relative, clean "/"-separated path: not empty, no backslash, no
// leading "/", no empty, "." or ".." parts, no trailing "/".
Result<void> ValidateEntryPath(std::string_view name);

}  // namespace quillmoor::scenario_archive
