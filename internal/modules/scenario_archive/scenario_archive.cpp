#include "internal/modules/scenario_archive/scenario_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/modules/string_tools/quote.h"
#include "internal/platform/text.h"

namespace quillmoor::scenario_archive {

namespace {

using string_tools::Quote;

// An error whose text is prefix followed by the cause's text. Unlike a Wrap format, the
// prefix may hold anything (entry names come from outside and may contain "%w").
Error WrapAfter(std::string prefix, const Error& cause) {
  prefix += cause.Text();
  return Wrap("%w", cause).WithText(std::move(prefix));
}

Error ZipError(zip_error_t* error) { return Error::New(zip_error_strerror(error)); }

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipSourceFree {
  void operator()(zip_source_t* src) const { zip_source_free(src); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;

struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// An archive over a buffer source of size bytes at data (nothing, to write a new archive);
// the archive owns the source, which *source names when given. failure prefixes the error.
Result<ZipArchive> OpenOnBuffer(const void* data, std::size_t size, int flags, std::string_view failure,
                                zip_source_t** source = nullptr) {
  zip_error_t error;
  zip_error_init(&error);
  ZipSource src(zip_source_buffer_create(data, size, 0, &error));
  ZipArchive za(src ? zip_open_from_source(src.get(), flags, &error) : nullptr);
  if (!za) {
    Error e = WrapAfter(std::string(failure), ZipError(&error));
    zip_error_fini(&error);
    return Fail(e);
  }
  zip_error_fini(&error);
  if (source != nullptr) *source = src.get();
  src.release();
  return za;
}

std::string_view WithoutDomain(std::string_view reference, std::string_view domain) {
  if (reference.starts_with(domain)) reference.remove_prefix(domain.size());
  return reference;
}

// ---- Pack ----------------------------------------------------------------------------------

// The packed files of one export: storage name → entry name, with the first reference that
// claimed each entry name (for the conflict message).
class Collection {
 public:
  explicit Collection(std::string_view domain) : domain_(domain) {}

  Result<void> Add(const std::string& reference) {
    std::optional<std::string> entry = ImagePath(reference, domain_);
    if (!entry) return {};
    std::string storage(WithoutDomain(reference, domain_));
    // One stored file is one entry, however its references are spelt (with or without the
    // domain).
    if (entry_of_.contains(storage)) return {};
    if (auto it = claimed_by_.find(*entry); it != claimed_by_.end()) {
      return Fail("конфликт имён изображений в архиве: " + Quote(it->second) + " и " + Quote(reference));
    }
    claimed_by_.emplace(*entry, reference);
    entry_of_.emplace(std::move(storage), std::move(*entry));
    return {};
  }

  // Replaces a packed reference by its entry name.
  void Rewrite(std::string& reference) const {
    if (!ImagePath(reference, domain_)) return;
    if (auto it = entry_of_.find(std::string(WithoutDomain(reference, domain_))); it != entry_of_.end()) {
      reference = it->second;
    }
  }

  const std::map<std::string, std::string>& EntryOf() const { return entry_of_; }

 private:
  std::string_view domain_;
  std::map<std::string, std::string> entry_of_;
  std::map<std::string, std::string> claimed_by_;
};

// nlohmann's texts start with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string JsonExceptionText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const std::size_t close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

template <typename Visit>
void ForEachReference(story::Story& s, Visit&& visit) {
  if (s.Introduction) visit(s.Introduction->Audio);
  for (story::Place& p : s.Places) {
    visit(p.Image);
    for (story::Application& a : p.Applications) visit(a.Image);
  }
}

Result<std::string> Document(const repos::Scenario& scenario, const std::string& cover, const story::Story& s) {
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = 1;
    doc["name"] = scenario.Name;
    if (scenario.Description && !scenario.Description->empty()) doc["description"] = *scenario.Description;
    if (!cover.empty()) doc["image"] = cover;
    doc["story"] = story::ToJson(s);
    return doc.dump();
  } catch (const std::exception& e) {
    return Fail(WrapAfter("не удалось собрать " + std::string(kDocumentName) + ": ", Error::New(JsonExceptionText(e))));
  }
}

std::uint64_t Le(std::string_view a, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(a[at + static_cast<std::size_t>(i)]);
  return v;
}

// Sets the date and time fields of every entry, in the local and the central headers, to
// zero, so that an archive does not depend on when it was written. libzip keeps entry times as
// time_t and cannot write the zero DOS date itself; no checksum covers these fields.
bool ClearTimes(std::string& zip) {
  constexpr std::size_t kEnd = 22, kCentral = 46, kLocal = 30;
  if (zip.size() < kEnd) return false;
  const std::size_t end = zip.size() - kEnd;
  if (std::memcmp(zip.data() + end, "PK\x05\x06", 4) != 0) return false;
  const std::uint64_t count = Le(zip, end + 10, 2);
  std::uint64_t at = Le(zip, end + 16, 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at > end || end - at < kCentral || std::memcmp(zip.data() + at, "PK\x01\x02", 4) != 0) return false;
    const std::uint64_t local = Le(zip, at + 42, 4);
    if (local > at || at - local < kLocal || std::memcmp(zip.data() + local, "PK\x03\x04", 4) != 0) return false;
    std::memset(zip.data() + at + 12, 0, 4);
    std::memset(zip.data() + local + 10, 0, 4);
    at += kCentral + Le(zip, at + 28, 2) + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
  }
  return true;
}

// Writes the entries, in the order given, into an archive in memory and returns the buffer
// holding it. Contents are only read (libzip reads them at close), so nothing is copied before
// compression, and the caller may drop them before taking the bytes out (Bytes).
Result<ZipSource> WriteArchive(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  zip_source_t* buffer = nullptr;
  Result<ZipArchive> opened = OpenOnBuffer(nullptr, 0, ZIP_TRUNCATE, "не удалось создать архив: ", &buffer);
  if (!opened) return Fail(opened.error());
  ZipArchive za = std::move(*opened);
  // The archive owns one reference; this one keeps the written bytes past zip_close.
  zip_source_keep(buffer);
  ZipSource out(buffer);

  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(za.get(), content.data(), content.size(), 0);
    if (src == nullptr) {
      return Fail(WrapAfter("не удалось записать " + Quote(name) + ": ", ZipError(zip_get_error(za.get()))));
    }
    const zip_int64_t index = zip_file_add(za.get(), std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(src);
    // Deflate whatever the content (never stored as it is), at zlib's default level: libzip's
    // own default, the best compression, takes over twice as long for little gain.
    if (index < 0 || zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, 6) != 0) {
      return Fail(WrapAfter("не удалось создать запись " + Quote(name) + ": ", ZipError(zip_get_error(za.get()))));
    }
  }
  if (zip_close(za.get()) != 0) {
    return Fail(WrapAfter("не удалось закрыть архив: ", ZipError(zip_get_error(za.get()))));
  }
  za.release();  // zip_close freed it
  return out;
}

// The bytes of a written archive, with zero entry times.
Result<std::string> Bytes(zip_source_t* out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(out) != 0) {
    return Fail(WrapAfter("не удалось закрыть архив: ", ZipError(zip_source_error(out))));
  }
  std::string bytes;
  bytes.resize_and_overwrite(st.size, [&](char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const zip_int64_t got = zip_source_read(out, p + done, n - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  });
  zip_source_close(out);
  if (bytes.size() != st.size) return Fail(WrapAfter("не удалось закрыть архив: ", ZipError(zip_source_error(out))));
  if (!ClearTimes(bytes)) return Fail("не удалось закрыть архив: unexpected directory layout");
  return bytes;
}

// ---- Unpack --------------------------------------------------------------------------------

// True when an end-of-directory record near the end of a claims more than maxEntries entries.
// A ZIP reader sizes its directory by these counts before it reads the entries, so a few
// crafted bytes could otherwise make it allocate far beyond the archive limits. Only records
// whose directory would fit before them count, as a reader would take no others.
bool DirectoryTooLarge(std::string_view a) {
  constexpr std::size_t kEnd = 22, kLocator = 20, kEnd64 = 56, kMaxComment = 0xFFFF;
  if (a.size() < kEnd) return false;
  const std::size_t lowest = a.size() > kEnd + kMaxComment ? a.size() - kEnd - kMaxComment : 0;
  for (std::size_t p = a.size() - kEnd + 1; p-- > lowest;) {
    if (std::memcmp(a.data() + p, "PK\x05\x06", 4) != 0) continue;
    const std::uint64_t on_disk = Le(a, p + 8, 2), total = Le(a, p + 10, 2);
    const std::uint64_t size = Le(a, p + 12, 4), offset = Le(a, p + 16, 4);
    if (std::max(on_disk, total) > maxEntries && offset + size <= p) return true;
    if (p < kLocator || std::memcmp(a.data() + p - kLocator, "PK\x06\x07", 4) != 0) continue;
    const std::uint64_t at = Le(a, p - kLocator + 8, 8);
    if (at > a.size() || a.size() - at < kEnd64 || std::memcmp(a.data() + at, "PK\x06\x06", 4) != 0) continue;
    if (std::max(Le(a, at + 24, 8), Le(a, at + 32, 8)) > maxEntries) return true;
  }
  return false;
}

// Whether the ZIP reader takes a name flagged as UTF-8: printable ASCII, tab and line breaks,
// and well-formed UTF-8 beyond ASCII; any other control byte or a broken sequence makes it
// refuse the whole archive as inconsistent.
bool ReaderTakesUtf8Name(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return ValidUtf8(name);
}

// The central directory's entries whose name is flagged UTF-8 but that the reader refuses; each
// has the flag cleared in *patched (a copy of a, made when there is one), so that the reader
// opens the archive and the entry can be skipped. Classic directories only: a ZIP64 one is left
// to the reader.
std::vector<std::string> ClearUnreadableNameFlags(std::string_view a, std::string& patched) {
  constexpr std::size_t kEnd = 22, kHeader = 46, kMaxComment = 0xFFFF;
  constexpr std::uint64_t kUtf8Flag = 1u << 11;
  std::vector<std::string> names;
  if (a.size() < kEnd) return names;
  const std::size_t lowest = a.size() > kEnd + kMaxComment ? a.size() - kEnd - kMaxComment : 0;
  for (std::size_t p = a.size() - kEnd + 1; p-- > lowest;) {
    if (std::memcmp(a.data() + p, "PK\x05\x06", 4) != 0) continue;
    const std::uint64_t total = Le(a, p + 10, 2), size = Le(a, p + 12, 4), offset = Le(a, p + 16, 4);
    if (offset + size > p) return names;
    for (std::uint64_t i = 0, at = offset; i < total && at + kHeader <= offset + size; ++i) {
      if (std::memcmp(a.data() + at, "PK\x01\x02", 4) != 0) break;
      const std::uint64_t flags = Le(a, at + 8, 2), name_length = Le(a, at + 28, 2);
      const std::uint64_t next = at + kHeader + name_length + Le(a, at + 30, 2) + Le(a, at + 32, 2);
      if (next > a.size()) break;
      const std::string_view name = a.substr(at + kHeader, name_length);
      if ((flags & kUtf8Flag) != 0 && !ReaderTakesUtf8Name(name)) {
        if (patched.empty()) patched.assign(a);
        patched[at + 9] = static_cast<char>(patched[at + 9] & ~(kUtf8Flag >> 8));
        names.emplace_back(name);
      }
      at = next;
    }
    return names;
  }
  return names;
}

Error OpenFailure(zip_t* za, std::string_view name) {
  return WrapAfter("не удалось открыть запись " + Quote(name) + ": ", ZipError(zip_get_error(za)));
}

Error TooManyEntries() { return Error::New("в архиве больше " + std::to_string(maxEntries) + " записей"); }

Error ReadFailure(zip_file_t* zf) { return WrapAfter("не удалось прочитать: ", Error::New(zip_file_strerror(zf))); }
Error TooLarge() { return Error::New("размер больше максимального (" + std::to_string(maxEntrySize) + " байт)"); }

// The entry's bytes, read up to maxEntrySize + 1 whatever size the archive declares; the
// declared size only sizes the first buffer.
Result<std::string> ReadEntry(zip_file_t* zf, std::uint64_t declared) {
  constexpr std::size_t kLimit = maxEntrySize + 1;
  constexpr std::size_t kFirstGrowth = 64u << 10;
  std::string data;
  // One byte past the declared size, so that an honest entry ends in the first buffer.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, kLimit - 1)) + 1);
  while (data.size() < kLimit) {
    if (data.size() == data.capacity()) data.reserve(std::min(kLimit, std::max(2 * data.capacity(), kFirstGrowth)));
    const std::size_t have = data.size();
    const std::size_t want = std::min(data.capacity(), kLimit) - have;
    zip_int64_t got = 0;
    data.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      got = zip_fread(zf, p + have, want);
      return have + static_cast<std::size_t>(std::max<zip_int64_t>(got, 0));
    });
    if (got < 0) return Fail(ReadFailure(zf));
    if (got == 0) break;
  }
  if (data.size() > maxEntrySize) return Fail(TooLarge());
  // A declared size larger than the content must not leave the buffer at that size.
  if (data.capacity() - data.size() > data.size() / 4 + 4096) data.shrink_to_fit();
  return data;
}

// The entry's size, counted by reading it through scratch up to maxEntrySize + 1 bytes.
Result<std::uint64_t> CountEntry(zip_file_t* zf, std::string& scratch) {
  std::uint64_t n = 0;
  while (n <= maxEntrySize) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(scratch.size(), maxEntrySize + 1 - n));
    const zip_int64_t got = zip_fread(zf, scratch.data(), want);
    if (got < 0) return Fail(ReadFailure(zf));
    if (got == 0) break;
    n += static_cast<std::uint64_t>(got);
  }
  if (n > maxEntrySize) return Fail(TooLarge());
  return n;
}

// A JSON member check in the parser's wording: "version: expected an integer, got string".
Error Mismatch(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return Error::New(std::string(kDocumentName) + ": " + std::string(key) + ": expected " + std::string(want) +
                    ", got " + got.type_name());
}

Result<ScenarioJSON> ParseDocument(std::string_view text) {
  const std::string where = "не удалось разобрать " + std::string(kDocumentName) + ": ";
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(WrapAfter(where, Error::New(JsonExceptionText(e))));
  }
  if (!j.is_object() && !j.is_null()) return Fail(WrapAfter(where, Mismatch("document", "an object", j)));
  ScenarioJSON doc;
  bool has_story = false;
  if (j.is_object()) {
    auto member = [&](std::string_view key) -> const nlohmann::json* {
      auto it = j.find(key);
      return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (const auto* v = member("version")) {
      if (!v->is_number_integer() ||
          (v->is_number_unsigned() &&
           v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return Fail(WrapAfter(where, Mismatch("version", "an integer", *v)));
      }
      doc.Version = v->get<std::int64_t>();
    }
    const std::pair<std::string_view, std::string*> texts[] = {
        {"name", &doc.Name}, {"description", &doc.Description}, {"image", &doc.Image}};
    for (const auto& [key, out] : texts) {
      if (const auto* v = member(key)) {
        if (!v->is_string()) return Fail(WrapAfter(where, Mismatch(key, "a string", *v)));
        *out = v->get<std::string>();
      }
    }
    if (const auto* v = member("story")) {
      Result<story::Story> s = story::FromJson(*v);
      if (!s) return Fail(WrapAfter(where, s.error()));
      doc.Story = std::move(*s);
      has_story = true;
    }
  }
  if (doc.Version != 1) return Fail("неподдерживаемая версия архива: " + std::to_string(doc.Version));
  if (doc.Name.empty()) return Fail("в сценарии не указано название");
  if (!has_story) return Fail("в сценарии не указана история");
  return doc;
}

}  // namespace

std::optional<std::string> ImagePath(std::string_view reference, std::string_view domain) {
  std::string_view rest = WithoutDomain(reference, domain);
  if (rest.empty() || StartsWithFold(rest, "http://") || StartsWithFold(rest, "https://")) return std::nullopt;
  std::string_view base = "/";
  if (const std::size_t last = rest.find_last_not_of('/'); last != std::string_view::npos) {
    rest = rest.substr(0, last + 1);
    const std::size_t slash = rest.rfind('/');
    base = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  }
  return std::string(kFilesFolder) + std::string(base);
}

Result<void> ValidateEntryPath(std::string_view name) {
  if (name.empty()) return Fail("пустое имя записи в архиве");
  bool clean = name.find('\\') == std::string_view::npos;
  for (std::size_t start = 0; clean;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    clean = !part.empty() && part != "." && part != "..";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!clean) return Fail("недопустимое имя записи в архиве: " + Quote(name));
  return {};
}

std::vector<std::string> ArchiveFiles::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

Result<std::string> ArchiveFiles::Read(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return Fail("в архиве нет записи " + Quote(name));
  ZipFile zf(zip_fopen_index(zip_.get(), it->second.index, 0));
  if (!zf) return Fail(OpenFailure(zip_.get(), name));
  Result<std::string> data = ReadEntry(zf.get(), it->second.size);
  if (!data) return Fail(WrapAfter("запись " + Quote(name) + ": ", data.error()));
  return data;
}

Result<void> ResolveFiles(Bundle& bundle, std::string_view domain, const StoreFile& store) {
  std::map<std::string, std::string, std::less<>> uploaded;  // entry name → new storage name
  auto resolve = [&](std::string& reference) -> Result<void> {
    const std::string_view entry = WithoutDomain(reference, domain);
    if (!entry.starts_with(kFilesFolder)) return {};
    if (auto it = uploaded.find(entry); it != uploaded.end()) {
      reference = it->second;
      return {};
    }
    if (bundle.Files.Unreadable(entry)) return Fail("недопустимое имя записи в архиве: " + Quote(entry));
    if (!bundle.Files.Contains(entry)) return Fail("изображение " + Quote(entry) + " не найдено в архиве");
    Result<std::string> content = bundle.Files.Read(entry);
    if (!content) return Fail(content.error());
    Result<std::string> name = store(entry, *content);
    if (!name) return Fail(WrapAfter("не удалось сохранить изображение " + Quote(entry) + ": ", name.error()));
    reference = uploaded.emplace(std::string(entry), std::move(*name)).first->second;
    return {};
  };
  ScenarioJSON& document = bundle.Scenario;
  if (Result<void> r = resolve(document.Image); !r) return r;
  for (story::Place& p : document.Story.Places) {
    if (Result<void> r = resolve(p.Image); !r) return r;
    for (story::Application& a : p.Applications) {
      if (Result<void> r = resolve(a.Image); !r) return r;
    }
  }
  if (document.Story.Introduction) return resolve(document.Story.Introduction->Audio);
  return {};
}

Result<std::string> ScenarioArchive::Pack(const Context& ctx, const repos::Scenario* scenario, std::string_view domain,
                                          const GetFile& getFile) const {
  if (scenario == nullptr) return Fail("сценарий не задан");
  story::Story s;
  if (!scenario->Scenario.empty()) {
    Result<story::Story> parsed = story::Parse(scenario->Scenario);
    if (!parsed) return Fail(WrapAfter("не удалось разобрать историю сценария: ", parsed.error()));
    s = std::move(*parsed);
  }

  std::string cover = scenario->Image.value_or("");
  Collection files(domain);
  Result<void> added = files.Add(cover);
  ForEachReference(s, [&](const std::string& reference) {
    if (added) added = files.Add(reference);
  });
  if (!added) return Fail(added.error());

  // Entry name → content; a std::map keeps the entries in ascending byte order.
  std::map<std::string_view, std::string> contents;
  std::size_t total = 0;
  for (const auto& [storage, entry] : files.EntryOf()) {
    Result<std::string> content = getFile(ctx, storage);
    if (!content) return Fail(WrapAfter("не удалось получить изображение " + Quote(storage) + ": ", content.error()));
    total += content->size();
    if (total > maxPackSize) return Fail("суммарный объём изображений больше " + std::to_string(maxPackSize) + " байт");
    contents.emplace(entry, std::move(*content));
  }

  files.Rewrite(cover);
  ForEachReference(s, [&](std::string& reference) { files.Rewrite(reference); });
  Result<std::string> document = Document(*scenario, cover, s);
  if (!document) return Fail(document.error());

  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(contents.size() + 1);
  entries.emplace_back(kDocumentName, *document);
  for (const auto& [entry, content] : contents) entries.emplace_back(entry, content);
  Result<ZipSource> written = WriteArchive(entries);
  if (!written) return Fail(written.error());
  // The files are in the archive now; let them go before its bytes are copied out.
  entries.clear();
  contents.clear();
  return Bytes(written->get());
}

Result<Bundle> ScenarioArchive::Unpack(std::string_view archive) const {
  if (archive.empty()) return Fail("архив пуст");
  if (archive.size() > maxArchiveSize) {
    return Fail("архив больше максимального размера (" + std::to_string(maxArchiveSize) + " байт)");
  }
  if (DirectoryTooLarge(archive)) return Fail(TooManyEntries());

  // The source reads the caller's bytes in place, or a copy whose unreadable names are patched.
  auto patched = std::make_shared<std::string>();
  const std::vector<std::string> unreadable = ClearUnreadableNameFlags(archive, *patched);
  const std::string_view source = patched->empty() ? archive : std::string_view(*patched);
  Result<ZipArchive> opened = OpenOnBuffer(source.data(), source.size(), ZIP_RDONLY, "не удалось открыть архив: ");
  if (!opened) return Fail(opened.error());
  std::shared_ptr<zip_t> shared(opened->release(), ZipDiscard());
  Bundle bundle;
  if (!patched->empty()) bundle.Files.bytes_ = patched;

  const zip_int64_t count = zip_get_num_entries(shared.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > maxEntries) return Fail(TooManyEntries());

  std::optional<std::string> document;
  std::uint64_t total = 0;
  std::string scratch(64u << 10, '\0');
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(shared.get(), i, ZIP_FL_ENC_RAW);
    const std::string name = raw != nullptr ? raw : "";
    if (name.ends_with('/')) continue;  // a folder
    if (Result<void> valid = ValidateEntryPath(name); !valid) return Fail(valid.error());
    if (std::find(unreadable.begin(), unreadable.end(), name) != unreadable.end()) {
      bundle.Files.unreadable_.insert(name);  // skipped unless a reference names it
      continue;
    }

    ZipFile zf(zip_fopen_index(shared.get(), i, 0));
    if (!zf) return Fail(OpenFailure(shared.get(), name));
    // The document is kept; other entries are only counted (and their checksums checked).
    const bool is_document = name == kDocumentName;
    auto failure = [&](const Error& e) { return Fail(WrapAfter("запись " + Quote(name) + ": ", e)); };
    std::optional<std::string> kept;
    std::uint64_t size = 0;
    if (is_document) {
      zip_stat_t st;
      zip_stat_init(&st);
      const bool sized = zip_stat_index(shared.get(), i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
      Result<std::string> data = ReadEntry(zf.get(), sized ? st.size : 0);
      if (!data) return failure(data.error());
      size = data->size();
      kept = std::move(*data);
    } else {
      Result<std::uint64_t> counted = CountEntry(zf.get(), scratch);
      if (!counted) return failure(counted.error());
      size = *counted;
    }
    zf.reset();

    total += size;
    if (total > maxUnpackedSize) {
      return Fail("суммарный размер распакованного архива больше " + std::to_string(maxUnpackedSize) + " байт");
    }
    if (is_document) {
      if (document) return Fail("в архиве несколько записей " + std::string(kDocumentName));
      document = std::move(kept);
    } else if (!bundle.Files.entries_.try_emplace(name, ArchiveFiles::Entry{i, size}).second) {
      return Fail("в архиве несколько записей " + Quote(name));
    }
  }
  if (!document) return Fail("в архиве нет файла " + std::string(kDocumentName));

  Result<ScenarioJSON> doc = ParseDocument(*document);
  if (!doc) return Fail(doc.error());
  bundle.Scenario = std::move(*doc);
  bundle.Files.zip_ = std::move(shared);
  return bundle;
}

}  // namespace quillmoor::scenario_archive
