// FileService on the real file store and the project's S3 test server.
#include "internal/services/file_service/file_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include "internal/modules/string_tools/string_tools.h"
#include "tests/integration/file_service/s3_fixture.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::file_service {
namespace {

using namespace std::string_literals;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using test::RandomBytes;

// The first bytes real files of each kind carry, with some body after them.
std::string Png() { return "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s + RandomBytes(2000, 1); }
// The s suffix builds a std::string from the whole literal, so the zero bytes inside the header
// survive; as a plain const char* the text would end at the first one. Each builder passes its own
// seed, so the bodies differ from each other but repeat from run to run.
std::string Jpeg() { return "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s + RandomBytes(2000, 2); }
std::string Pdf() { return "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n"s + RandomBytes(2000, 3); }
std::string Mp3Id3() { return "ID3\x04\x00\x00\x00\x00\x00\x00"s + RandomBytes(2000, 4); }
// An MP3 frame with no ID3 tag in front. Uploading it is refused, yet the same bytes already in
// the store are served as audio/mpeg, so the two tests below expect different answers for it.
std::string Mp3Bare() { return "\xFF\xFB\x90\x64\x00\x00\x00\x00"s + RandomBytes(2000, 5); }
std::string Ogg() { return "OggS\x00\x02\x00\x00"s + RandomBytes(2000, 6); }
// Wave and Webp share the RIFF opening and differ only from byte 8 on, so a check of the first
// four bytes could not tell audio from image.
std::string Wave() { return "RIFF\x24\x08\x00\x00WAVEfmt "s + RandomBytes(2000, 7); }
std::string Gif() { return "GIF89a\x01\x00\x01\x00"s + RandomBytes(200, 8); }
std::string Webp() { return "RIFF\x24\x00\x00\x00WEBPVP8 "s + RandomBytes(200, 9); }
std::string Zip() { return "PK\x03\x04\x14\x00\x00\x00"s + RandomBytes(200, 10); }
std::string Mp4() {
  // The literal is split after \x18 because a hex escape takes as many hex digits as follow: the f
  // of ftyp would become part of the number.
  return "\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00isommp42"s +
         RandomBytes(200, 11);
}
std::string Html() { return "<!DOCTYPE html><html><script>alert(1)</script></html>"; }

// Makes each request for random bytes fail, which a real source can hardly be made to do, so that
// the naming step of an upload can be seen failing.
class FailingSource final : public password_generator::IRandomSource {
 public:
  Result<void> Fill(std::span<unsigned char>) override { return Fail("getrandom: no entropy"); }
};

class FileServiceTest : public test::S3Test {
 protected:
  string_tools::StringTools tools_;
};

// Many rows break several rules at once, and want is the error that must win. Together they fix
// the order: empty name, then empty data, then the extension; the extension and an empty base name
// both come before the size, and the size before the content type.
TEST_F(FileServiceTest, ChecksComeInTheirOrder) {
  struct Case {
    const char* what;
    std::string name;
    std::string data;
    // A pointer to the shared error object, so the loop below can pick out the size rows by
    // comparing addresses.
    const Error* want;
  };
  const std::string over = std::string(kMaxFileSize + 1, 'a');
  // A real PNG header grown with filler to one byte over the limit, so its size is its only fault.
  // The text in over has two faults, size and content, and must still be reported as too large.
  std::string over_png = Png();
  over_png.resize(kMaxFileSize + 1, '\x01');
  // Only the end of the name counts as its extension: a.png?x=1 and photos.png/readme both contain
  // .png and both fail. Only the start of the data counts as its type: with Html() + Png() the PNG
  // header is there, but not at byte 0.
  const Case cases[] = {
      {"no name and no data", "", "", &ErrEmptyName},
      {"no name", "", Png(), &ErrEmptyName},
      {"0 B", "a.png", "", &ErrEmptyData},
      {"0 B, bad extension", "a.exe", "", &ErrEmptyData},
      {"extension not allowed", "a.exe", Png(), &ErrInvalidExtension},
      {"no extension", "photo", Png(), &ErrInvalidExtension},
      {"query is not cut here", "a.png?x=1", Png(), &ErrInvalidExtension},
      {"dot only in a folder", "photos.png/readme", Png(), &ErrInvalidExtension},
      {"svg", "logo.svg", Html(), &ErrInvalidExtension},
      {"empty base name", ".png", Png(), &ErrEmptyName},
      {"base name transliterates to nothing", "№.png", Png(), &ErrEmptyName},
      {"hard sign only", "Ъ.png", Png(), &ErrEmptyName},
      {"over 64 MiB, allowed extension", "big.png", over_png, &ErrFileTooLarge},
      {"over 64 MiB, text content", "big.png", over, &ErrFileTooLarge},
      {"over 64 MiB, other extension", "big.exe", over_png, &ErrInvalidExtension},
      {"over 64 MiB, empty base name", "№.png", over_png, &ErrEmptyName},
      {"pdf named png", "scan.png", Pdf(), &ErrInvalidContentType},
      {"png named pdf", "scan.pdf", Png(), &ErrInvalidContentType},
      {"mp3 without id3", "track.mp3", Mp3Bare(), &ErrInvalidContentType},
      {"html named png", "page.png", Html(), &ErrInvalidContentType},
      {"png after html", "page.png", Html() + Png(), &ErrInvalidContentType},
      {"text", "notes.pdf", "plain words", &ErrInvalidContentType},
      {"zip", "archive.png", Zip(), &ErrInvalidContentType},
      {"mp4", "clip.mp3", Mp4(), &ErrInvalidContentType},
      {"one byte", "a.png", "x", &ErrInvalidContentType},
      {"audio named image", "a.png", Ogg(), &ErrInvalidContentType},
  };
  FileService service(*store_, tools_, kMaxFileSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = service.UploadFile(Context(), c.name, c.data);
    // Leaves the test before error() is read from a result that holds a value, and prints the name
    // under which the file was wrongly stored.
    ASSERT_FALSE(got.has_value()) << got->Name;
    EXPECT_THAT(got, FailsWith(*c.want));
    // The size refusal is compared with a literal text, since it tells the user the limit. The
    // others must carry exactly the text of their error object, with nothing wrapped around it.
    if (c.want == &ErrFileTooLarge) {
      EXPECT_EQ(got.error().Text(), "файл слишком большой (лимит 64 МБ)");
      EXPECT_EQ(got.error().GetCode(), Code::kResourceExhausted);
    } else {
      EXPECT_EQ(got.error().Text(), c.want->Text());
    }
  }
  EXPECT_EQ(sdk().Keys(), std::vector<std::string>{});  // nothing was stored
}

// A stored name is the transliterated base, an underscore, 32 hex digits and the extension in
// lower case: Report.PDF becomes report_, the digits, then .pdf. Slashes and dots inside the base
// are dropped, not replaced, so ../../etc/passwd.png starts with etcpasswd_.
TEST_F(FileServiceTest, AcceptedUploadsGetAFreshNameAndTheirSniffedType) {
  struct Case {
    std::string name;
    std::string data;
    const char* name_pattern;
    const char* kind;
    // Comes from the bytes, not from the name: photo.PNG holds a JPEG, is accepted because both
    // are images, keeps its .png ending and is stored as image/jpeg.
    const char* stored_type;
  };
  // Exactly kMaxFileSize bytes, the largest upload that passes; the test above shows that one byte
  // more is refused.
  std::string exactly_max = Png();
  exactly_max.resize(kMaxFileSize, '\x02');
  const Case cases[] = {
      {"photo.PNG", Jpeg(), "photo_[0-9a-f]{32}\\.png", "image", "image/jpeg"},
      {"Улика №1 (фото).jpg", Jpeg(), "ulika_1_foto_[0-9a-f]{32}\\.jpg", "image", "image/jpeg"},
      {"a/b.png", Png(), "ab_[0-9a-f]{32}\\.png", "image", "image/png"},
      {"../../etc/passwd.png", Png(), "etcpasswd_[0-9a-f]{32}\\.png", "image", "image/png"},
      {"Report.PDF", Pdf(), "report_[0-9a-f]{32}\\.pdf", "pdf", "application/pdf"},
      {"song.mp3", Mp3Id3(), "song_[0-9a-f]{32}\\.mp3", "audio", "audio/mpeg"},
      {"voice.ogg", Ogg(), "voice_[0-9a-f]{32}\\.ogg", "audio", "application/ogg"},
      {"voice.wav", Wave(), "voice_[0-9a-f]{32}\\.wav", "audio", "audio/wave"},
      {"anim.gif", Gif(), "anim_[0-9a-f]{32}\\.gif", "image", "image/gif"},
      {"pic.webp", Webp(), "pic_[0-9a-f]{32}\\.webp", "image", "image/webp"},
      {"full.png", exactly_max, "full_[0-9a-f]{32}\\.png", "image", "image/png"},
  };
  FileService service(*store_, tools_, kMaxFileSize);
  std::set<std::string> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service.UploadFile(Context(), c.name, c.data);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(std::regex_match(got->Name, std::regex(c.name_pattern))) << got->Name;
    EXPECT_EQ(got->FileType, c.kind);
    stored.insert(got->Name);
    if (c.data.size() < (1u << 20)) {  // read back by the SDK: same bytes, the sniffed type
      auto back = sdk().Get(got->Name);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(back->data == c.data);
      EXPECT_EQ(back->content_type, c.stored_type);
    }
  }
  // The bucket must hold exactly the names that were returned, no more and no fewer. This has to
  // come before the two same.png uploads, which add keys that are not in the set.
  const std::vector<std::string> keys = sdk().Keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), stored);

  // The same upload twice is stored twice, under two names.
  auto first = service.UploadFile(Context(), "same.png", Png());
  auto second = service.UploadFile(Context(), "same.png", Png());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Name, second->Name);
}

TEST_F(FileServiceTest, RandomSourceAndStoreFailuresComeBackAndStoreNothing) {
  // The fourth argument replaces the source of random bytes. The error text then shows the
  // service's own words first and the source's words after the colon.
  FileService no_random(*store_, tools_, kMaxFileSize, std::make_shared<FailingSource>());
  auto got = no_random.UploadFile(Context(), "a.png", Png());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "не удалось сгенерировать имя файла: getrandom: no entropy");

  // Built directly on a client with a wrong secret. NewRustFSStorage would not do here: it creates
  // the bucket first and would already fail there, before any upload.
  file_storage::storage refused(Client("not-the-secret"), bucket_);
  FileService service(refused, tools_, kMaxFileSize);
  auto put = service.UploadFile(Context(), "a.png", Png());
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(s3::StoreCode(put.error()), "SignatureDoesNotMatch");
  // Covers both failed uploads above, as they share one bucket.
  EXPECT_EQ(sdk().Keys(), std::vector<std::string>{});
}

// Uploads are filtered, but an archive import can put any type into the store, so the download
// decides again what type to declare. The data comes back unchanged in each case; only the
// declared type falls back to application/octet-stream.
TEST_F(FileServiceTest, DownloadHandsOutOnlyTypesSafeToShowInline) {
  FileService service(*store_, tools_, kMaxFileSize);
  const std::string png = Png();
  auto uploaded = service.UploadFile(Context(), "cover.png", png);
  ASSERT_THAT(uploaded, IsOk());
  auto cover = service.DownloadFile(Context(), uploaded->Name);
  ASSERT_THAT(cover, IsOk());
  EXPECT_EQ(cover->Name, uploaded->Name);
  EXPECT_TRUE(cover->Data == png);
  EXPECT_EQ(cover->Mime, "image/png");

  // Objects as an archive import stores them, named and typed by the archive.
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"page.html", Html(), "application/octet-stream"},
      {"logo.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>",
       "application/octet-stream"},
      {"logo2.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "application/octet-stream"},
      {"notes.txt", "plain words", "application/octet-stream"},
      {"data.zip", Zip(), "application/octet-stream"},
      {"clip.mp4", Mp4(), "application/octet-stream"},
      {"blob", RandomBytes(100, 3) + "\x00"s, "application/octet-stream"},
      {"doc.pdf", Pdf(), "application/pdf"},
      {"voice.ogg", Ogg(), "application/ogg"},
      {"voice.wav", Wave(), "audio/wave"},
      {"track.mp3", Mp3Bare(), "audio/mpeg"},
      {"photo.jpg", Jpeg(), "image/jpeg"},
      {"icon.ico", "\x00\x00\x01\x00\x01\x00"s + RandomBytes(100, 4), "image/x-icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes past UploadFile and its checks, and leaves the type empty so that the store has to work
    // it out.
    ASSERT_THAT(store_->Put(Context(), file_storage::File{c.name, c.data, ""}), IsOk());
    auto got = service.DownloadFile(Context(), c.name);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->Data == c.data);
    EXPECT_EQ(got->Mime, c.want);
  }

  for (const char* name : {"missing_0123.png", ""}) {  // "" would name the bucket's listing
    auto missing = service.DownloadFile(Context(), name);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_THAT(missing, FailsWith(ErrFileNotFound));
  }
}

// The image family passes except SVG, which can carry script. The type is compared without regard
// to case or parameters, as IMAGE/SVG+XML; charset=utf-8 shows.
TEST(SafeServingType, KeepsOnlyInlineSafeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", "image/png"},
      {"image/svg+xml", "application/octet-stream"},
      {"IMAGE/SVG+XML; charset=utf-8", "application/octet-stream"},
      {"audio/mpeg", "audio/mpeg"},
      {"application/pdf", "application/pdf"},
      {"application/ogg", "application/ogg"},
      {"text/html", "application/octet-stream"},
      {"text/plain; charset=utf-8", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"video/mp4", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeServingType(in), want) << in;
}

}  // namespace
}  // namespace quillmoor::file_service
