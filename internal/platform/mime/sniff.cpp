/*
 * Guesses a media type from leading bytes by running a fixed series of tests, of which the first
 * match wins. Two tables cover markup and fixed byte signatures; formats that need some parsing
 * have functions of their own. What matches none of them is split into text and binary by a scan
 * for control bytes. The views returned point at string literals, so they stay valid after the
 * content is gone.
 */
#include "internal/platform/mime/sniff.h"

#include <array>
#include <cstdint>

namespace quillmoor::mime {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

using Bytes = std::string_view;

// The cast matters where char is signed: byte 0xFF would otherwise read as -1. There is no bounds
// check, so callers test the length first.
unsigned char At(Bytes s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Vertical tab, 0x0B, is left out on purpose of the list: IsBinaryByte counts it as binary.
bool IsWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

Bytes SkipWhitespace(Bytes s) {
  std::size_t i = 0;
  while (i < s.size() && IsWhitespace(At(s, i))) ++i;
  return s.substr(i);
}

// Changes ASCII letters only and does not depend on the locale, as std::toupper would.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The markup patterns: ASCII letters match either case; most need a tag-terminating byte
// (space or ">") right after them.
struct Markup {
  std::string_view pattern;  // upper case
  bool terminated;
  std::string_view type;
};
// The terminator keeps short tags from swallowing longer ones: "<BR>" fails "<B" because R
// follows, and goes on to its own entry. The array size must equal the number of entries, since a
// spare one would have an empty pattern that matches everything.
constexpr std::array<Markup, 18> kMarkup = {{
    {"<!DOCTYPE HTML", true, kHtml},
    {"<HTML", true, kHtml},
    {"<HEAD", true, kHtml},
    {"<SCRIPT", true, kHtml},
    {"<IFRAME", true, kHtml},
    {"<H1", true, kHtml},
    {"<DIV", true, kHtml},
    {"<FONT", true, kHtml},
    {"<TABLE", true, kHtml},
    {"<A", true, kHtml},
    {"<STYLE", true, kHtml},
    {"<TITLE", true, kHtml},
    {"<B", true, kHtml},
    {"<BODY", true, kHtml},
    {"<BR", true, kHtml},
    {"<P", true, kHtml},
    {"<!--", false, kHtml},
    {"<?xml", false, "text/xml; charset=utf-8"},
}};

bool MatchesMarkup(Bytes s, const Markup& m) {
  // A terminated pattern needs one byte more, which keeps the read of next in range. Content that
  // ends right after "<B" therefore does not match.
  if (s.size() < m.pattern.size() + (m.terminated ? 1 : 0)) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    // The pattern is folded as well because "<?xml" is stored in lower case.
    if (Upper(s[i]) != Upper(m.pattern[i])) return false;
  }
  if (!m.terminated) return true;
  const unsigned char next = At(s, m.pattern.size());
  return next == ' ' || next == '>';
}

// A byte pattern with a mask: byte i matches when (content[i] & mask[i]) == pattern[i]. An
// empty mask means every byte must be equal.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// Patterns with a zero byte need the sv suffix, as a view made from a plain literal stops at the
// first zero. "AIFF" and "AVI " are separate literals because their A would otherwise be read as a
// further digit of the \x00 before it. Here too a spare entry would match everything.
constexpr std::array<Signature, 27> kSignatures = {{
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF", "", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "", kText},
    // Images.
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    // Audio and video (MP4 and WebM are recognised by their own rules below).
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    // Fonts.
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
}};

bool Matches(Bytes s, const Signature& sig) {
  if (s.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    // A mask that is not empty must be as long as its pattern. Where its byte is 0 the pattern
    // byte must be 0 too; this is how the four size bytes after "RIFF" are ignored.
    const unsigned char mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((At(s, i) & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// Embedded OpenType: "LP" at offset 34.
bool IsEmbeddedOpenType(Bytes s) { return s.size() >= 36 && s[34] == 'L' && s[35] == 'P'; }

std::uint32_t BigEndian32(Bytes s, std::size_t at) {
  return (std::uint32_t{At(s, at)} << 24) | (std::uint32_t{At(s, at + 1)} << 16) | (std::uint32_t{At(s, at + 2)} << 8) |
         std::uint32_t{At(s, at + 3)};
}

// An ISO base media file whose "ftyp" box names the "mp4" brand, major or compatible.
bool IsMp4(Bytes s) {
  if (s.size() < 12) return false;
  const std::uint32_t box_size = BigEndian32(s, 0);
  // The whole box must lie within the bytes at hand, which also keeps the brand loop in range.
  if (s.size() < box_size || box_size % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version and not a brand, so the search starts at 16; a box of 24
  // bytes has brands at 16 and 20.
  for (std::size_t at = 16; at + 3 <= box_size; at += 4) {
    if (s.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer starting at s[at] (at < s.size()).
std::size_t VintLength(Bytes s, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t length = 1;
  // The length is one more than the number of leading zero bits in the first byte: 0x84 gives 1
  // and 0x42 gives 2. It is capped at 8 and at the bytes left.
  while (length < 8 && length < s.size() - at && (At(s, at) & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// An EBML header whose DocType element (42 82) is "webm", possibly after zero padding.
bool IsWebm(Bytes s) {
  if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at < s.size() && at < 38; ++at) {
    if (at + 1 >= s.size() || At(s, at) != 0x42 || At(s, at + 1) != 0x82) continue;
    std::size_t i = at + 2;
    if (i >= s.size()) return false;
    i += VintLength(s, i);
    if (i + 4 >= s.size()) return false;
    while (i < s.size() && At(s, i) == 0) ++i;
    // The first DocType found decides, so "matroska" ends the search with false. If the zeros ran
    // to the end, substr yields an empty view.
    return s.substr(i, 4) == "webm";
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does
// everything from 0x20 up, including the high bytes of UTF-8.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view Sniff(std::string_view content) {
  const Bytes s = content.substr(0, kSniffLength);

  // Only the markup tests skip leading whitespace. Signatures must start at the first byte, so "
  // %PDF-" with a space in front ends up as plain text.
  const Bytes markup = SkipWhitespace(s);
  for (const Markup& m : kMarkup) {
    if (MatchesMarkup(markup, m)) return m.type;
  }
  // This has to precede the scan for binary bytes: UTF-16 text of ASCII letters is half zero
  // bytes, and only its byte-order mark tells it from binary data.
  for (const Signature& sig : kSignatures) {
    if (Matches(s, sig)) return sig.type;
  }
  if (IsMp4(s)) return "video/mp4";
  if (IsWebm(s)) return "video/webm";
  if (IsEmbeddedOpenType(s)) return "application/vnd.ms-fontobject";
  for (unsigned char c : s) {
    if (IsBinaryByte(c)) return kOctetStream;
  }
  return kText;
}

}  // namespace quillmoor::mime
