/*
 * Builds ZIP archives byte by byte in a string and reads them back. CraftZip and ZipOfStream
 * describe an entry as a Written row, let Local append its header and payload, and hand the rows
 * to Finish, which repeats them in the central directory and closes the file. ReadHeaders goes the
 * other way, from the end record through the directory to the local headers, and InflateEntry
 * unpacks from the offsets it finds.
 */
#include "tests/support/zip_craft/zip_craft.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace quillmoor::scenario_archive::testing {

namespace {

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, and Put16 writes the low byte first, so 0x04034b50 comes out as the bytes 50 4B
// 03 04, the order ZIP expects.
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Goes from the highest byte down: the bytes 34 12 with width 2 give 0x12, then 0x1234. at()
// throws std::out_of_range past the end, so a cut-off archive stops the reader.
std::uint32_t Get(std::string_view s, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
  return v;
}

// Window bits of -15 ask zlib for a bare Deflate stream without its own header and checksum, the
// form a ZIP entry holds.
std::string RawDeflate(std::string_view data) {
  z_stream z{};
  // Run-length matching only: real Deflate, and quick for the tens of MiB of zeros.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. With that
  // much room a single Z_FINISH call must reach the end of the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What the central directory repeats about an entry. size is the unpacked size the headers claim,
// which may be false, while compressed is the real payload length.
struct Written {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc, compressed, size, offset;
  std::uint16_t flags = 0;
};

// Every local entry must already be in out, because its length on entry becomes the directory's
// offset.
std::string Finish(std::string out, const std::vector<Written>& written) {
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (const Written& w : written) {
    Put32(out, 0x02014b50);
    Put16(out, 20), Put16(out, 20), Put16(out, w.flags), Put16(out, w.method), Put16(out, 0), Put16(out, 0);
    Put32(out, w.crc), Put32(out, w.compressed), Put32(out, w.size);
    Put16(out, static_cast<std::uint32_t>(w.name.size())), Put16(out, 0), Put16(out, 0), Put16(out, 0), Put16(out, 0);
    Put32(out, 0), Put32(out, w.offset);
    out += w.name;
  }
  const auto size = static_cast<std::uint32_t>(out.size()) - directory;
  Put32(out, 0x06054b50);
  Put16(out, 0), Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(written.size())), Put16(out, static_cast<std::uint32_t>(written.size()));
  Put32(out, size), Put32(out, directory), Put16(out, 0);
  return out;
}

// The fixed header takes 30 bytes; the name and the payload follow without a gap. The CRC and
// sizes stand in the header itself, so no data descriptor comes after the payload.
void Local(std::string& out, const Written& w, std::string_view payload) {
  Put32(out, 0x04034b50);
  Put16(out, 20), Put16(out, w.flags), Put16(out, w.method), Put16(out, 0), Put16(out, 0);
  Put32(out, w.crc), Put32(out, w.compressed), Put32(out, w.size);
  Put16(out, static_cast<std::uint32_t>(w.name.size())), Put16(out, 0);
  out += w.name;
  out += payload;
}

}  // namespace

std::string CraftZip(const std::vector<CraftEntry>& entries) {
  std::string out;
  std::vector<Written> written;
  for (const CraftEntry& e : entries) {
    // The CRC covers the unpacked data either way. The offset is read from out before Local
    // appends: after a first stored entry "a" holding "hi" (30 + 1 + 2 bytes) the next one gets
    // 33.
    const std::string payload = e.deflate ? RawDeflate(e.data) : e.data;
    Written w{e.name,
              static_cast<std::uint16_t>(e.deflate ? 8 : 0),
              static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))),
              static_cast<std::uint32_t>(payload.size()),
              e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size())),
              static_cast<std::uint32_t>(out.size()),
              static_cast<std::uint16_t>(e.utf8 ? 0x0800 : 0)};
    Local(out, w, payload);
    written.push_back(std::move(w));
  }
  return Finish(std::move(out), written);
}

// Feeds one 1 MiB block of zeros again and again. For 2.5 MiB the passes take 1, 1 and 0.5 MiB,
// and the last carries Z_FINISH. A size of 0 still makes one pass, so the result is a complete
// empty stream with CRC 0.
DeflatedZeros DeflateZeros(std::uint64_t size) {
  DeflatedZeros result;
  z_stream z{};
  // Run-length matching: as small as Deflate gets for zeros, and fast.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2");
  const std::string chunk(1u << 20, '\0');
  const std::uint32_t chunk_crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
  std::string buffer(1u << 16, '\0');
  std::uint64_t left = size;
  result.crc = 0;
  for (;;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // crc32_combine appends a full block's known CRC without reading its zeros again; a shorter
    // last block is read directly.
    result.crc = n == chunk.size()
                     ? static_cast<std::uint32_t>(crc32_combine(result.crc, chunk_crc, static_cast<z_off_t>(n)))
                     : static_cast<std::uint32_t>(
                           crc32(result.crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n)));
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A buffer filled to the end may mean that more output is waiting, so the call repeats; the
    // final pass repeats until the stream end is written.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      result.stream.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return result;
}

std::string ZipOfStream(std::string_view name, const DeflatedZeros& zeros, std::uint64_t size) {
  std::string out;
  Written w{std::string(name),
            8,
            zeros.crc,
            static_cast<std::uint32_t>(zeros.stream.size()),
            static_cast<std::uint32_t>(size),
            0};
  Local(out, w, zeros.stream);
  return Finish(std::move(out), {w});
}

// Searches from the back because the end record closes the file; the entry count and the
// directory's offset come from it.
Headers ReadHeaders(std::string_view zip) {
  const std::size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos) throw std::runtime_error("no end of central directory");
  Headers h;
  h.archive_comment = static_cast<std::uint16_t>(Get(zip, end + 20, 2));
  const std::uint32_t count = Get(zip, end + 10, 2);
  std::size_t at = Get(zip, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (Get(zip, at, 4) != 0x02014b50) throw std::runtime_error("bad central header");
    HeaderFields f;
    f.flags = static_cast<std::uint16_t>(Get(zip, at + 8, 2));
    f.method = static_cast<std::uint16_t>(Get(zip, at + 10, 2));
    f.central_time = static_cast<std::uint16_t>(Get(zip, at + 12, 2));
    f.central_date = static_cast<std::uint16_t>(Get(zip, at + 14, 2));
    const std::uint32_t name_len = Get(zip, at + 28, 2);
    f.central_extra = static_cast<std::uint16_t>(Get(zip, at + 30, 2));
    f.comment = static_cast<std::uint16_t>(Get(zip, at + 32, 2));
    const std::uint32_t local = Get(zip, at + 42, 4);
    f.name = std::string(zip.substr(at + 46, name_len));
    if (Get(zip, local, 4) != 0x04034b50) throw std::runtime_error("bad local header");
    f.local_time = static_cast<std::uint16_t>(Get(zip, local + 10, 2));
    f.local_date = static_cast<std::uint16_t>(Get(zip, local + 12, 2));
    f.local_extra = static_cast<std::uint16_t>(Get(zip, local + 28, 2));
    f.compressed_size = Get(zip, at + 20, 4);
    // Uses the local header's own name and extra lengths, as its extra field may differ from the
    // central one. A local header at 0 with the name a.txt and no extra field puts the data at 35.
    f.data_offset = local + 30 + Get(zip, local + 26, 2) + f.local_extra;
    at += 46 + name_len + f.central_extra + f.comment;
    h.entries.push_back(std::move(f));
  }
  return h;
}

// Grows the output until the stream ends and never looks at the declared size, so an entry whose
// header lies about it still unpacks in full.
std::string InflateEntry(std::string_view zip, std::string_view name) {
  for (const HeaderFields& f : ReadHeaders(zip).entries) {
    if (f.name != name) continue;
    const std::string_view data = zip.substr(f.data_offset, f.compressed_size);
    if (f.method == 0) return std::string(data);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out;
    std::string buffer(1u << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    // Input that stops early makes inflate return Z_BUF_ERROR, which ends the loop and becomes the
    // exception below.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
    return out;
  }
  throw std::runtime_error("no entry " + std::string(name));
}

}  // namespace quillmoor::scenario_archive::testing
