/*
 * Checks how header text is turned into "=?utf-8?q?...?=" encoded words. The cases run from text
 * that must pass unchanged, over exact encodings, to long text that has to break into several
 * words. There a small splitter cuts the result at spaces so that words can be measured one by
 * one, which works because a space inside an encoded word is written as an underscore.
 */
#include "internal/platform/smtp/header_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor::smtp {
namespace {

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = s.find(' ', start);
    // For the last word sp is npos, so the count is huge and substr stops at the end of the
    // string.
    out.push_back(s.substr(start, sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

TEST(EncodeHeaderText, PlainAsciiStaysAsItIs) {
  for (const char* s : {"Hello world", "", "tab\there", "a=b?c_d", "~!@#$%^&*()"}) {
    EXPECT_EQ(EncodeHeaderText(s), s);
  }
}

TEST(EncodeHeaderText, QWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"Привет", "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?="},
      {"Я a=b?_c", "=?utf-8?q?=D0=AF_a=3Db=3F=5Fc?="},
      {"x\ty\x7f", "=?utf-8?q?x=09y=7F?="},
      {"line\x01", "=?utf-8?q?line=01?="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeHeaderText(in), want) << in;
}

TEST(EncodeHeaderText, ThirtyCyrillicLettersMakeThreeWordsOfTen) {
  std::string subject;
  for (int i = 0; i < 30; ++i) subject += "ж";
  std::string ten = "=?utf-8?q?";
  for (int i = 0; i < 10; ++i) ten += "=D0=B6";
  ten += "?=";
  // Ten letters take 60 payload characters; an eleventh would make 66, over the 63 that a
  // 75-character word leaves.
  EXPECT_EQ(EncodeHeaderText(subject), ten + " " + ten + " " + ten);
}

TEST(EncodeHeaderText, WordsStayWithinLimitAndNeverSplitACharacter) {
  // Mixed widths: ASCII (1), escaped ASCII (3), two-, three- and four-byte characters.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "a=жא€🎲 ";
  for (const std::string& w : Words(EncodeHeaderText(text))) {
    ASSERT_TRUE(w.starts_with("=?utf-8?q?") && w.ends_with("?=")) << w;
    EXPECT_LE(w.size(), kMaxEncodedWord) << w;
    std::string payload = w.substr(10, w.size() - 12);
    // A word may not begin with a continuation byte (=80..=BF).
    if (payload.starts_with("=")) {
      int first = std::stoi(payload.substr(1, 2), nullptr, 16);
      EXPECT_FALSE(first >= 0x80 && first <= 0xBF) << w;
    }
  }
  // A lone invalid byte is a unit of its own and is kept.
  EXPECT_EQ(EncodeHeaderText("\xff"
                             "a"),
            "=?utf-8?q?=FFa?=");
}

TEST(EncodeHeaderText, FillsWordsUpToTheLimit) {
  // 21 three-character units fit exactly into 63.
  std::string text(22, '\x01');
  auto words = Words(EncodeHeaderText(text));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].size(), 75u);
  EXPECT_EQ(words[1], "=?utf-8?q?=01?=");
}

}  // namespace
}  // namespace quillmoor::smtp
