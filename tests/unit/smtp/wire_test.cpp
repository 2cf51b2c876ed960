/*
 * Feeds fixed byte strings to the SMTP wire helpers and compares the exact bytes or error texts
 * that come back. ParseReply answers in two layers: the outer result fails on a malformed reply,
 * while the inner optional stays empty as long as more input is needed. DotWriter keeps state
 * between calls and appends to the caller's buffer, so Close comes after the last Write.
 */
#include "internal/platform/smtp/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::smtp {
namespace {

using ::quillmoor::test::IsOk;

TEST(ParseReply, SingleAndMultiLine) {
  auto one = ParseReply("250 ok\r\nrest");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->code, 250);
  EXPECT_EQ((*one)->text, "ok");
  // Three digits, a space, two letters and CRLF make 8 bytes, so "rest" is left for the next
  // parse.
  EXPECT_EQ((*one)->consumed, 8u);

  auto multi = ParseReply("250-mail.example\r\n250-8BITMIME\r\n250-SIZE 100\r\n250 AUTH PLAIN\r\n");
  ASSERT_TRUE(multi.has_value() && multi->has_value());
  EXPECT_EQ((*multi)->text, "mail.example\n8BITMIME\nSIZE 100\nAUTH PLAIN");

  auto bare = ParseReply("221\n");  // no text, LF alone
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->code, 221);
  EXPECT_EQ((*bare)->text, "");
}

TEST(ParseReply, WaitsForTheLastLine) {
  // A line counts only once its line feed has arrived, so "250 ok" is still pending.
  for (const char* partial : {"", "25", "250 ok", "250-a\r\n", "250-a\r\n250 b"}) {
    auto got = ParseReply(partial);
    ASSERT_THAT(got, IsOk()) << partial;
    EXPECT_FALSE(got->has_value()) << partial;
  }
}

TEST(ParseReply, RefusesWhatIsNotAReply) {
  // The overlong input has no line end, yet it fails instead of asking for more, which bounds the
  // waiting.
  const std::pair<std::string, const char*> cases[] = {
      {"hello\r\n", "smtp: malformed reply line"},
      {"25x ok\r\n", "smtp: malformed reply line"},
      {"250_ok\r\n", "smtp: malformed reply line"},
      {"250-a\r\n251 b\r\n", "smtp: reply code changed within a multi-line reply"},
      {std::string(kMaxReplyBytes + 1, 'a'), "smtp: reply too long"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseReply(in);
    ASSERT_FALSE(got.has_value()) << in.substr(0, 20);
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(ReplyError, CodeAndText) { EXPECT_EQ(ReplyError(Reply{.code = 535, .text = "5.7.8 no"}).Text(), "535 5.7.8 no"); }

TEST(DotWriter, TransparencyAndEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {".a\n..b\n.\n", "..a\r\n...b\r\n..\r\n.\r\n"},
      {"x\r\n.y", "x\r\n..y\r\n.\r\n"},
      {"x.y\n", "x.y\r\n.\r\n"},
      {"", ".\r\n"},
      {"a\rb", "a\rb\r\n.\r\n"},  // a lone CR is not a line end
  };
  for (const auto& [in, want] : cases) {
    DotWriter w;
    std::string out;
    w.Write(in, out);
    w.Close(out);
    EXPECT_EQ(out, want) << in;
  }
  // State carries across writes: the line start and a CR at the end of one chunk.
  DotWriter w;
  std::string out;
  w.Write("a\r", out);
  // The leading "\n" completes the CR of the previous chunk, so no second CR is added, and ".b"
  // then starts a line and gets its dot doubled.
  w.Write("\n.b\n", out);
  w.Write(".c", out);
  w.Close(out);
  EXPECT_EQ(out, "a\r\n..b\r\n..c\r\n.\r\n");
}

TEST(PlainInitialResponse, Rfc4616) {
  EXPECT_EQ(PlainInitialResponse("", "tim", "tanstaaftanstaaf"), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  // Two NUL bytes separate the three fields, so they remain even when the fields are empty.
  EXPECT_EQ(PlainInitialResponse("", "", ""), "AAA=");
}

}  // namespace
}  // namespace quillmoor::smtp
