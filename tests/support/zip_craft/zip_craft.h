// Hand-made ZIP files for tests: any entry names (duplicates, "../x", empty), sizes in the
// headers that lie, and a reader of the header fields a writer must keep fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::scenario_archive::testing {

struct CraftEntry {
  CraftEntry(std::string n, std::string d, bool z = false, std::optional<std::uint32_t> declared = std::nullopt)
      : name(std::move(n)), data(std::move(d)), deflate(z), declared_size(declared) {}
  std::string name;
  std::string data;
  bool deflate = false;
  // Written in place of the true unpacked size, in the local and the central header alike.
  std::optional<std::uint32_t> declared_size;
  // The name is flagged as UTF-8 (general purpose bit 11), in both headers.
  bool utf8 = false;
};

// A ZIP file of the entries in order, with zero times and no extra fields.
std::string CraftZip(const std::vector<CraftEntry>& entries);

// One raw Deflate stream of `size` zero bytes with its CRC-32, made without holding the
// zeros: a zip bomb for the size limits.
struct DeflatedZeros {
  std::string stream;
  std::uint32_t crc = 0;
};
DeflatedZeros DeflateZeros(std::uint64_t size);

// A ZIP file of one Deflate entry given as a ready stream (ZIP64 is not needed: sizes fit
// 32 bits up to 4 GiB - 1).
std::string ZipOfStream(std::string_view name, const DeflatedZeros& zeros, std::uint64_t size);

// The fields of one entry as the central directory and the local header give them.
struct HeaderFields {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t central_time = 0, central_date = 0, local_time = 0, local_date = 0;
  std::uint16_t central_extra = 0, local_extra = 0, comment = 0, flags = 0;
  std::uint32_t compressed_size = 0;
  std::size_t data_offset = 0;  // where the entry's compressed bytes begin
};
// The entries of a ZIP file in central-directory order, with the archive comment's length.
struct Headers {
  std::vector<HeaderFields> entries;
  std::uint16_t archive_comment = 0;
};
Headers ReadHeaders(std::string_view zip);

// The unpacked content of the first entry named name (Deflate or stored), read with zlib.
std::string InflateEntry(std::string_view zip, std::string_view name);

}  // namespace quillmoor::scenario_archive::testing
