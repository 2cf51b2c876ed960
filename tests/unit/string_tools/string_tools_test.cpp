#include "internal/modules/string_tools/string_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/modules/string_tools/quote.h"
#include "internal/platform/text.h"

namespace quillmoor::string_tools {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

// The two quoting rules on the same hostile values: QuoteBytes keeps every well-formed sequence
// beyond ASCII and has short escapes for \n \r \t only; Quote keeps only printable code points
// and has the short escapes of C.
TEST(Quote, TheTwoRulesSideBySide) {
  const std::string cut(300, 'x');
  const struct {
    std::string_view in;
    std::string_view bytes;
    std::string_view unicode;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain", R"("plain")", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\a\b\f\v", R"("\x07\x08\x0c\x0b")", R"("\a\b\f\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")", R"("\x01\x1f\x7f")"},
      {std::string_view("a\0b", 3), R"("a\x00b")", R"("a\x00b")"},
      {"Привет мир", "\"Привет мир\"", "\"Привет мир\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"\xC2\x85", "\"\xC2\x85\"", R"("\u0085")"},          // a C1 control
      {"\xC2\xA0", "\"\xC2\xA0\"", R"("\u00a0")"},          // no-break space
      {"\xE2\x80\x8B", "\"\xE2\x80\x8B\"", R"("\u200b")"},  // zero-width space
      {"\xFF", R"("\xff")", R"("\xff")"},
      {"\xC3", R"("\xc3")", R"("\xc3")"},                          // a truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteBytes(c.in), c.bytes) << c.in;
    EXPECT_EQ(Quote(c.in), c.unicode) << c.in;
  }
  const std::string excerpt = "\"" + std::string(kExcerptBytes, 'x') + "\"" + std::string(kExcerptMark);
  EXPECT_EQ(QuoteBytes(cut), excerpt);
  EXPECT_EQ(Quote(cut), excerpt);
}

TEST(Transliterate, MapsEveryLetterOfTheTable) {
  const StringTools tools;
  const Case cases[] = {
      {"абвгдеёжзий", "abvgdeyozhziy"},
      {"клмнопрстуф", "klmnoprstuf"},
      {"хцчшщъыьэюя", "htschshschyeyuya"},
      {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "abvgdeyozhziyklmnoprstufhtschshschyeyuya"},
  };
  for (const Case& c : cases) EXPECT_EQ(tools.Transliterate(c.in), c.want) << c.in;
}

TEST(Transliterate, CleansUpWhatIsLeft) {
  const StringTools tools;
  const Case cases[] = {
      {"Улика №1 (фото)", "ulika_1_foto"},
      {"Щука и Ёж", "schuka_i_yozh"},
      {"Ъ", ""},
      {"", ""},
      {"Report.PDF", "reportpdf"},  // dots and case
      {"a-b c", "ab_c"},            // hyphens dropped, space kept as "_"
      {"  a   b  ", "a_b"},         // runs collapsed, ends dropped
      {"__a__b__", "a_b"},          // typed "_" behaves like a space
      {"a ъ b", "a_b"},             // an empty replacement between spaces
      {"a\tb", "ab"},               // only the space becomes "_"
      {"Ελλάδα 東京 ğ", ""},        // other alphabets dropped
      {"x\xFF\xD0y", "xy"},         // stray bytes dropped
      {"\u212A", "k"},              // lower-cased before filtering
      {"№ !", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(tools.Transliterate(c.in), c.want);
  }
}

}  // namespace
}  // namespace quillmoor::string_tools
