/*
 * Checks how a stored file is classified and named. FileType sorts a name or URL into a broad
 * group by its extension, NewName turns 16 bytes from a random source into a hex name, and the
 * storage object picks a MIME type from the content first and the extension second. Two stub
 * sources stand behind the naming test: one makes the bytes predictable, the other makes the read
 * fail. None of the expectations needs a stored object.
 */
#include "internal/modules/file_storage/file_storage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::file_storage {
namespace {

using namespace std::string_literals;
using ::quillmoor::test::IsOk;

TEST(FileType, ByExtensionOfANameOrUrl) {
  // The extension is matched without regard to case, and just the last one counts: "a.png.exe" has
  // no group although ".png" is in it. A query or fragment is dropped first.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://files.example/a/b/track.MP3?download=1", "audio"},
      {"x.png#a", "image"},
      {"x.png?a.pdf", "image"},  // cut at "?" before the extension is taken
      {"scan.PDF", "pdf"},
      {"a.jpeg", "image"},
      {"a.jpg", "image"},
      {"a.gif", "image"},
      {"a.webp", "image"},
      {"a.ogg", "audio"},
      {"a.wav", "audio"},
      {"README", ""},              // no extension
      {"photos.2024/README", ""},  // dots in folder names are not an extension
      {"photos.2024/cover.png", "image"},
      {"archive.zip", ""},
      {"image.svg", ""},
      {"", ""},
      {".png", "image"},
      {"a.png.exe", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FileType(in), want) << in;
}

class FixedSource final : public password_generator::IRandomSource {
 public:
  explicit FixedSource(unsigned char first) : first_(first) {}
  Result<void> Fill(std::span<unsigned char> out) override {
    // The sum wraps at 256: from 0xF0 the second byte is 240 + 17 = 257, stored as 0x01, and the
    // sixteenth is 0xEF. The 0x01 also shows that a small byte is written as two digits.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(first_ + i * 17);
    return {};
  }

 private:
  unsigned char first_;
};

class FailingSource final : public password_generator::IRandomSource {
 public:
  // Leaves the buffer untouched and fails, so NewName has to hand this error on instead of making
  // a name.
  Result<void> Fill(std::span<unsigned char>) override { return Fail("getrandom: no entropy"); }
};

TEST(NewName, Is32LowerCaseHexDigitsOf16Bytes) {
  FixedSource fixed(0xF0);
  auto name = NewName(fixed);
  ASSERT_THAT(name, IsOk());
  EXPECT_EQ(*name, "f00112233445566778899aabbccddeef");

  password_generator::SystemRandomSource system;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto n = NewName(system);
    ASSERT_THAT(n, IsOk());
    ASSERT_EQ(n->size(), 32u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos) << *n;
    seen.insert(*n);
  }
  // The set drops duplicates, so a size of 100 means that no two names were equal.
  EXPECT_EQ(seen.size(), 100u);

  FailingSource failing;
  auto failed = NewName(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "getrandom: no entropy");
}

TEST(ContentRule, SniffedTypeUnlessTextOrUnknownThenTheExtension) {
  auto client =
      s3::Client::Create(s3::Config{.endpoint = "http://127.0.0.1:1", .access_key_id = "a", .secret_access_key = "b"});
  ASSERT_THAT(client, IsOk());
  // The table lists html and svg alone, so the types expected for "empty.png" and "track.mp3" do
  // not come from this text.
  const storage store(std::move(*client), "bucket", mime::Types::Parse("text/html html\nimage/svg+xml svg\n"));
  struct Case {
    std::string_view name;
    std::string data;
    std::string_view want;
  };
  // Data with NUL bytes carries the s suffix, which keeps the full length; a plain literal would
  // be cut at the first NUL. "notes.txt" shows the last resort: text content, and an extension
  // with no known type.
  const Case cases[] = {
      {"photo.pdf", "\x89PNG\r\n\x1A\n...."s, "image/png"},  // the content wins over the name
      {"notes.txt", "just text", "application/octet-stream"},
      {"page.html", "<html><body>", "text/html"},
      {"drawing.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"track.mp3", "\xFF\xFB\x90\x64\x00\x00"s, "audio/mpeg"},  // unknown binary: by extension
      {"blob", "\x00\x01\x02"s, "application/octet-stream"},
      {"empty.png", "", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(store.MimeFor(c.name, c.data), c.want) << c.name;
  EXPECT_EQ(store.MimeType("a/b.HTML"), "text/html");
  EXPECT_EQ(store.MimeType("a.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace quillmoor::file_storage
