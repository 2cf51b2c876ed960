#include "internal/modules/string_tools/string_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor::string_tools {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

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
      {"Report.PDF", "reportpdf"},              // dots and case
      {"a-b c", "ab_c"},                         // hyphens dropped, space kept as "_"
      {"  a   b  ", "a_b"},                      // runs collapsed, ends dropped
      {"__a__b__", "a_b"},                       // typed "_" behaves like a space
      {"a ъ b", "a_b"},                          // an empty replacement between spaces
      {"a\tb", "ab"},                            // only the space becomes "_"
      {"Ελλάδα 東京 ğ", ""},                      // other alphabets dropped
      {"x\xFF\xD0y", "xy"},                      // stray bytes dropped
      {"\u212A", "k"},                           // lower-cased before filtering
      {"№ !", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(tools.Transliterate(c.in), c.want);
  }
}

}  // namespace
}  // namespace quillmoor::string_tools
