#include "internal/modules/string_tools/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor::string_tools::utf8 {
namespace {

TEST(Utf8Decode, AcceptsWellFormedAndRejectsMalformedSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"A", true, U'A', 1},
      {"\xD0\x81", true, U'\u0401', 2},      // Ё
      {"\xE2\x80\x94", true, U'\u2014', 3},  // em dash
      {"\xF0\x9F\x98\x80", true, U'\U0001F600', 4},
      {"\x80", false, 0, 1},              // lone continuation byte
      {"\xC0\xAF", false, 0, 1},          // overlong "/"
      {"\xE0\x80\xAF", false, 0, 1},      // overlong "/"
      {"\xED\xA0\x80", false, 0, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xD0", false, 0, 1},              // truncated
      {"\xE2\x80", false, 0, 1},          // truncated
      {"\xD0\x41", false, 0, 1},          // lead byte without continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Decoded d = Decode(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.len, c.len);
    if (c.valid) {
      EXPECT_EQ(d.cp, c.cp);
    }
    EXPECT_EQ(IsValid(c.bytes), c.valid);
  }
}

TEST(Utf8Append, RoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    Append(s, cp);
    const Decoded d = Decode(s, 0);
    ASSERT_TRUE(d.valid) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(d.cp, cp);
    ASSERT_EQ(d.len, s.size());
  }
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u0085a\u00A0", "a"},                          // next line, no-break space
      {"\u2028\u2029\u3000a\u2003\u202F\u205F", "a"},  // line/paragraph separators, ideographic, em, narrow, math
      {"\u1680a\u2000\u200A", "a"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not white space
      {"\uFEFFa", "\uFEFFa"},              // nor is the byte order mark
      {"a\x80 ", "a\x80"},                 // a stray byte stops trimming and is kept
      {" \xE2\x80", "\xE2\x80"},           // a truncated space is not a space
      {"\xD0\x90 ", "\xD0\x90"},           // a Cyrillic last letter is kept whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Trim(c.in), c.want);
  }
}

// ClearCode trims before it lower-cases; that is only sound if lower-casing never turns a
// character into white space or white space into something else.
TEST(Utf8Lower, KeepsWhiteSpaceAndNonWhiteSpaceApart) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(IsSpace(ToLower(cp)), IsSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Utf8Lower, LowerCasesLatinCyrillicAndKeepsStrayBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"АБВГДЕЁЖЯ", "абвгдеёжя"},
      {"ÀÉÎ ΣΑ", "àéî σα"},
      {"\u212A", "k"},  // Kelvin sign lower-cases to an ASCII k
      {"\u0130", "i"},  // simple mapping: one code point to one
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLower(out, c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace quillmoor::string_tools::utf8
