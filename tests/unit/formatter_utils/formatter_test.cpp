#include "internal/modules/formatter_utils/formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor::formatter_utils {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

std::string Show(std::string_view s) { return testing::PrintToString(std::string(s)); }

TEST(FormatString, TrimsAndMakesALeadingDoubleHyphenAnEmDash) {
  const Formatter f;
  const Case cases[] = {
      {"", ""},         {"  --Да ", "—Да"},    {"---", "—-"},
      {"----", "—--"},  {"--", "—"},           {"-", "-"},
      {"a--b", "a--b"}, {"- -a", "- -a"},      {"\u00A0\u2003Имя\u3000", "Имя"},
      {" —Да", "—Да"},  {"\t--\tДа", "—\tДа"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.FormatString(c.in), c.want) << Show(c.in);
}

TEST(FormatText, IndentsLinesAfterTheFirstAndDialogue) {
  const Formatter f;
  const Case cases[] = {
      {"", ""},
      {"Первый", "Первый"},
      {"--Кто здесь?\n--Я.", "    —Кто здесь?\n    —Я."},
      {"Первый\n\n второй ", "Первый\n\n    второй"},
      {"—Реплика", "    —Реплика"},
      {"  Первый  \nвторой", "Первый\n    второй"},
      {"\nвторой", "\n    второй"},  // an empty first line stays empty
      {"a\n", "a"},                  // a final line feed adds no line
      {"a\n\n", "a\n"},              // but an empty line before it stays
      {"\n", ""},
      {"a\r\nb\r\n", "a\n    b"},         // CR LF line ends
      {"a\r\r\nb", "a\n    b"},           // the rest of the CRs are trimmed as spaces
      {"a\rb", "a\rb"},                   // a lone CR does not split
      {"a\n \u00A0\t\nb", "a\n\n    b"},  // a line of white space is empty
      {"a\n--b\n---c", "a\n    —b\n    —-c"},
      {"a\n    b", "a\n    b"},  // already indented text stays the same
  };
  for (const Case& c : cases) EXPECT_EQ(f.FormatText(c.in), c.want) << Show(c.in);
}

// Lines of any length are kept whole, not cut off at some buffer size.
TEST(FormatText, KeepsLongLinesWhole) {
  const Formatter f;
  const std::string long_line(200 * 1024, 'x');
  EXPECT_EQ(f.FormatText("a\n" + long_line + "\nb"), "a\n    " + long_line + "\n    b");
  EXPECT_EQ(f.FormatText(long_line + "\n--b"), long_line + "\n    —b");
}

}  // namespace
}  // namespace quillmoor::formatter_utils
