/*
 * Runs dotenv text through Parse and compares the whole resulting map, then checks with a real
 * file how Load merges such text into the process environment. Parse is given text and returns its
 * pairs, while the effect of Load is read back with getenv. A variable that is already set keeps
 * its value, and a file that does not exist changes nothing.
 */
#include "internal/platform/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillmoor {
namespace {

TEST(Dotenv, ParsesLines) {
  const char* text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "SPACED = spaced value  \n"
      "EXPORTED=1\n"
      "export WITH_EXPORT=yes\n"
      "SINGLE='a\\n #not a comment'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" #kept\"\n"
      "INLINE=bare # trailing comment\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "CYR=Привет мир\n"
      "MULTI=\"first\n"
      "second\"\n"
      "CRLF=x\r\n"
      "not a line\n"
      "1BAD=x\n"
      "URL=postgres://u:p@h/db?sslmode=disable\n";
  auto got = dotenv::Parse(text);
  std::map<std::string, std::string> want = {
      {"PLAIN", "value"},
      {"SPACED", "spaced value"},
      {"EXPORTED", "1"},
      {"WITH_EXPORT", "yes"},
      {"SINGLE", "a\\n #not a comment"},
      {"DOUBLE", "line\nnext \"q\" #kept"},
      {"INLINE", "bare"},
      {"HASH", "a#b"},
      {"EMPTY", ""},
      {"CYR", "Привет мир"},
      {"MULTI", "first\nsecond"},
      {"CRLF", "x"},
      {"URL", "postgres://u:p@h/db?sslmode=disable"},
  };
  // Comparing whole maps also proves what is absent: neither "not a line" nor 1BAD, whose name
  // starts with a digit, may leave an entry.
  EXPECT_EQ(got, want);
}

TEST(Dotenv, EnvironmentWinsAndMissingFileIsIgnored) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / ".env").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Load opens the file.
  std::ofstream(path) << "QM_DOTENV_SET=from_file\nQM_DOTENV_UNSET=from_file\n";
  ::setenv("QM_DOTENV_SET", "from_env", 1);
  ::unsetenv("QM_DOTENV_UNSET");
  dotenv::Load(path);
  EXPECT_STREQ(std::getenv("QM_DOTENV_SET"), "from_env");
  EXPECT_STREQ(std::getenv("QM_DOTENV_UNSET"), "from_file");
  dotenv::Load((dir / "missing.env").string());  // no crash, no message
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmoor
