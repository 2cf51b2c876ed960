/*
 * Runs Sniff, which names a content type from the first bytes of a file, over tables of samples.
 * The tables cover signatures, markup, and the choice between text and unknown binary; a last test
 * pins the length of the window that is examined. Samples with zero bytes use the s literal,
 * because a plain literal converted to std::string would end at the first zero. Body appends
 * control bytes, so a sample whose signature is missed comes out as binary and not as text.
 */
#include "internal/platform/mime/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor::mime {
namespace {

using namespace std::string_literals;

// One sample. The content is an owned string so that it can hold zero bytes, and the name is
// printed when the row fails.
struct Case {
  const char* name;
  std::string content;
  std::string_view want;
};

// What real files of each kind begin with, padded with some body bytes.
std::string Body(std::string head) { return head + "\x01\x02\x03\xFF\xFE rest of the file"s; }

// RIFF is a container shared by WebP and WAVE, so the kind after the four size bytes must decide.
// The AIFF literal is split because A is a hex digit and would otherwise be read as part of the
// escape before it.
TEST(Sniff, RecognisesEverySignatureUploadsMayHave) {
  const Case cases[] = {
      {"pdf", Body("%PDF-1.7\n"), "application/pdf"},
      {"icon", Body("\x00\x00\x01\x00\x01\x00"s), "image/x-icon"},
      {"cursor", Body("\x00\x00\x02\x00\x01\x00"s), "image/x-icon"},
      {"bmp", Body("BM\x36\x00\x0C\x00"s), "image/bmp"},
      {"gif87a", Body("GIF87a\x01\x00"s), "image/gif"},
      {"gif89a", Body("GIF89a\x01\x00"s), "image/gif"},
      {"webp", Body("RIFF\x24\x00\x00\x00WEBPVP8 "s), "image/webp"},
      {"webp lossless", Body("RIFF\x24\x00\x00\x00WEBPVP8L"s), "image/webp"},
      {"png", Body("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s), "image/png"},
      {"jpeg", Body("\xFF\xD8\xFF\xE0\x00\x10JFIF"s), "image/jpeg"},
      {"aiff",
       Body("FORM\x00\x00\x10\x00"
            "AIFFCOMM"s),
       "audio/aiff"},
      {"mp3 with id3", Body("ID3\x04\x00\x00"s), "audio/mpeg"},
      {"ogg", Body("OggS\x00\x02\x00\x00"s), "application/ogg"},
      {"midi", Body("MThd\x00\x00\x00\x06\x00\x01"s), "audio/midi"},
      {"wave", Body("RIFF\x24\x08\x00\x00WAVEfmt "s), "audio/wave"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.content), c.want) << c.name;
}

TEST(Sniff, RecognisesTheOtherStandardSignatures) {
  // Both MP4 samples declare a box of 0x18, or 24 bytes: size, ftyp, major brand, version and two
  // compatible brands. In the second sample only a compatible brand starts with mp4. The EOT
  // marker LP sits at offset 34, behind filler. The literals are split before ftyp and AVI because
  // f and A are hex digits.
  const Case cases[] = {
      {"postscript", Body("%!PS-Adobe-3.0\n"), "application/postscript"},
      {"avi",
       Body("RIFF\x24\x08\x00\x00"
            "AVI LIST"s),
       "video/avi"},
      {"mp4 major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s +
           Body(""),
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s +
           Body(""),
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s + Body(""), "video/webm"},
      {"ttf", Body("\x00\x01\x00\x00\x00\x0E"s), "font/ttf"},
      {"otf", Body("OTTO\x00\x0E"s), "font/otf"},
      {"ttc", Body("ttcf\x00\x01"s), "font/collection"},
      {"woff", Body("wOFF\x00\x01"s), "font/woff"},
      {"woff2", Body("wOF2\x00\x01"s), "font/woff2"},
      {"eot", std::string(34, '\x01') + "LP" + Body(""), "application/vnd.ms-fontobject"},
      {"gzip", Body("\x1F\x8B\x08\x00"s), "application/x-gzip"},
      {"zip", Body("PK\x03\x04\x14\x00"s), "application/zip"},
      {"rar", Body("Rar!\x1A\x07\x00\xCF"s), "application/x-rar-compressed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.content), c.want) << c.name;
}

TEST(Sniff, MarkupAtTheStartIsTextWhateverFollows) {
  // A tag counts only at the start, after optional white space, and with a terminator: <htmlx> and
  // a bare <html both stay plain text. An svg element is not among the recognised markers.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"doctype upper", "<!doctype HTML>", "text/html; charset=utf-8"},
      {"leading white space", " \t\r\n\x0C<html>", "text/html; charset=utf-8"},
      {"script", "<script>alert(1)</script>", "text/html; charset=utf-8"},
      {"comment", "<!--x-->", "text/html; charset=utf-8"},
      {"paragraph", "<p>hello", "text/html; charset=utf-8"},
      {"anchor with attribute", "<a href=x>", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      // A PNG after an HTML marker stays HTML: markup is checked first.
      {"html before png", "<html>\x89PNG\r\n\x1A\n"s, "text/html; charset=utf-8"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\">", "text/plain; charset=utf-8"},
      {"tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"marker cut short", "<html", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.content), c.want) << c.name;
}

TEST(Sniff, TellsTextFromUnknownBinary) {
  // Without a signature the bytes decide. A control byte such as 0x01 makes the content binary,
  // while the escape byte and high bytes do not. Truncated signatures fall through to the same
  // check, so %PDF without its dash is text.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"one text byte", "a", "text/plain; charset=utf-8"},
      {"one binary byte", "\x00"s, "application/octet-stream"},
      {"one high byte", "\xFF", "text/plain; charset=utf-8"},
      {"utf-8 text", "Улика №1\r\n\tконец", "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFтекст", "text/plain; charset=utf-8"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"escape byte is text", "a\x1B[0m", "text/plain; charset=utf-8"},
      {"control byte is binary", "abc\x01", "application/octet-stream"},
      // MPEG audio frames without an ID3 tag carry no signature of their own here.
      {"mp3 without id3", Body("\xFF\xFB\x90\x64\x00\x00\x00"s), "application/octet-stream"},
      {"pdf marker too short", "%PDF", "text/plain; charset=utf-8"},
      {"jpeg cut short", "\xFF\xD8", "text/plain; charset=utf-8"},
      {"riff of another kind", Body("RIFF\x24\x00\x00\x00XXXX"s), "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.content), c.want) << c.name;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLength, 'a');
  // The zero byte is at offset kSniffLength, just outside the window, so the content still counts
  // as text.
  EXPECT_EQ(Sniff(text + "\x00"s), "text/plain; charset=utf-8");
  // One letter fewer moves the zero byte to the last position inside the window, and the answer
  // turns to binary.
  EXPECT_EQ(Sniff(text.substr(1) + "\x00"s), "application/octet-stream");
  // An MP4 box that claims more than the window holds is not read past it.
  std::string mp4 =
      "\x00\x00\x02\x04"
      "ftypisom"s +
      std::string(500, '\x00') + "mp4";
  // The box claims 0x204, or 516 bytes. The size, ftypisom and 500 zeros fill exactly 512, so the
  // mp4 brand begins just beyond the window and must not be found.
  EXPECT_EQ(Sniff(mp4), "application/octet-stream");
}

}  // namespace
}  // namespace quillmoor::mime
