/*
 * Checks the lookup of content types by file extension: cutting the extension from a name, laying
 * a parsed table over the built-in one, and falling back when a file or an extension is unknown.
 * Extension keeps the dot and the letter case, while ByExtension ignores case and accepts the
 * extension with or without its dot.
 */
#include "internal/platform/mime/types.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quillmoor::mime {
namespace {

TEST(Extension, IsTakenAfterTheLastSlash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.png", ".png"}, {"a.b/photo.PNG", ".PNG"}, {"a.b/photo", ""}, {"photo", ""},
      {".png", ".png"},      {"archive.tar.gz", ".gz"}, {"dir.d/", ""},    {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Extension(name), want) << name;
}

TEST(Types, SystemTableLiesOverTheBuiltInOne) {
  // A type with no extensions adds nothing, and the line whose type has no slash is skipped, so
  // xyz stays unknown.
  const Types types = Types::Parse(
      "# a comment line\n"
      "image/png\t\t\tpng\n"
      "audio/x-wav wav  # trailing comment\n"
      "text/html html htm\n"
      "application/x-nothing\n"
      "not-a-type xyz\n");
  EXPECT_EQ(types.ByExtension(".wav"), "audio/x-wav");  // the file wins
  EXPECT_EQ(types.ByExtension("HTM"), "text/html");
  EXPECT_EQ(types.ByExtension(".webp"), "image/webp");  // built in
  EXPECT_EQ(types.ByExtension(".xyz"), "");
  EXPECT_EQ(types.ByName("index.HTML"), "text/html");
  EXPECT_EQ(types.ByName("x.unknown"), "application/octet-stream");
  EXPECT_EQ(types.ByName("no_extension"), "application/octet-stream");
  // The dot belongs to a directory name, so .png is not used.
  EXPECT_EQ(types.ByName("a.png/b"), "application/octet-stream");
}

TEST(Types, EveryUploadExtensionIsKnownWithoutAFile) {
  // A missing file is no error: the built-in entries still answer.
  const Types types = Types::Load("/nonexistent/mime.types");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".pdf", "application/pdf"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".gif", "image/gif"},  {".webp", "image/webp"},
      {".mp3", "audio/mpeg"},      {".ogg", "audio/ogg"},  {".wav", "audio/wav"},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(types.ByExtension(ext), want) << ext;
}

TEST(Types, ReadsTheSystemTable) {
  // Depends on the type table installed on the machine.
  const Types types = Types::Load();  // Debian's media-types
  EXPECT_EQ(types.ByExtension(".png"), "image/png");
  EXPECT_EQ(types.ByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(types.ByExtension(".html"), "text/html");
}

}  // namespace
}  // namespace quillmoor::mime
