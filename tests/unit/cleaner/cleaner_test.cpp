#include "internal/modules/cleaner/cleaner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor::cleaner {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

std::string Show(std::string_view s) { return testing::PrintToString(std::string(s)); }

TEST(ClearCode, AppliesEachStepInOrder) {
  const Service c;
  const Case cases[] = {
      {"", ""},
      // one bracket of each kind, in the order ( [ at the front and ) ] at the back
      {"(A1)", "а1"},
      {"[a-1]", "а1"},
      {"([A-1])", "а1"},
      {"((A1))", "(а1)"},
      {"[(A1)]", "(а1)"},  // "(" is not first and ")" is not last once "[" "]" are off
      {"(1", "1"},
      {"1]", "1"},
      {"1)]", "1)"},  // ")" is checked before "]"
      {"(", ""},
      {"()", ""},
      // brackets come off before trimming, so spaced brackets stay
      {" (A1) ", "(а1)"},
      {"( A1 )", "а1"},
      // lower-casing, Cyrillic and Ё included
      {"ЁЛКА", "ёлка"},
      {"Ж7", "ж7"},
      // trimming with Unicode spaces, inner spaces kept
      {"\u00A0A1\u3000", "а1"},
      {" A 1 ", "а 1"},
      // hyphens are removed after trimming, so a space behind one stays inner
      {" - 1", " 1"},
      {"-A-1-", "а1"},
      {"A\u20131", "а\u20131"},  // an en dash is not a hyphen
  };
  for (const Case& k : cases) EXPECT_EQ(c.ClearCode(k.in), k.want) << Show(k.in);
}

TEST(ClearCode, ReplacesExactlyTheLookAlikeLetters) {
  const Service c;
  const Case cases[] = {
      {"a", "а"},
      {"e", "е"},
      {"o", "о"},
      {"c", "с"},
      {"p", "р"},
      {"x", "х"},
      {"y", "у"},
      {"k", "к"},
      {"m", "м"},
      {"t", "т"},
      {"h", "н"},
      {"b", "в"},
      {"u", "и"},
      {"A", "а"},
      {"H", "н"},
      {"B", "в"},
      // no Cyrillic twin: kept as Latin
      {"d", "d"},
      {"f", "f"},
      {"g", "g"},
      {"i", "i"},
      {"j", "j"},
      {"l", "l"},
      {"n", "n"},
      {"q", "q"},
      {"r", "r"},
      {"s", "s"},
      {"v", "v"},
      {"w", "w"},
      {"z", "z"},
      {"N", "n"},
      {"\u212A", "к"},  // the Kelvin sign lower-cases to k, which then has a twin
  };
  for (const Case& k : cases) EXPECT_EQ(c.ClearCode(k.in), k.want) << Show(k.in);
}

TEST(ClearCode, MakesTheSameCodesEqual) {
  const Service c;
  struct Pair {
    std::string_view a, b;
    bool same;
  };
  const Pair pairs[] = {
      {"([A-1])", "a1", true}, {" A1 ", "А1", true},                         // Cyrillic А
      {"H1", "Н1", true},                                                    // Cyrillic Н
      {"N1", "H1", false},     {"N1", "Н1", false},  {"Х-15", "x15", true},  // Cyrillic Х
      {"ё1", "е1", false},     {"p", "р", true},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(c.ClearCode(p.a) == c.ClearCode(p.b), p.same) << Show(p.a) << " vs " << Show(p.b);
  }
}

TEST(ClearText, RemovesMarkersThenTrims) {
  const Service c;
  const Case cases[] = {
      {"", ""},
      {"Дверь ([A1]) открыта", "Дверь  открыта"},
      {"([A1])", ""},
      {"  ([A1]) Дверь  ", "Дверь"},
      {"x([a])([Б-2])y", "xy"},
      {"([абвгдеж-зийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ09azAZ])", ""},
      {"(([A1]))", "()"},      // the inner marker only
      {"([([A1])])", "([])"},  // one pass: the leftover is not scanned again
      {"([A1])])", "])"},
      // not markers
      {"([Ёлка])", "([Ёлка])"},
      {"([ёлка])", "([ёлка])"},
      {"([])", "([])"},
      {"([A 1])", "([A 1])"},
      {"([A_1])", "([A_1])"},
      {"([A1]", "([A1]"},
      {"([A1)]", "([A1)]"},
      {"[A1]", "[A1]"},
      {"(A1)", "(A1)"},
      {"([é])", "([é])"},
      {"([A\xD0])", "([A\xD0])"},          // a stray byte ends the run
      {"([A1])\u00A0text\u2003", "text"},  // Unicode spaces trimmed
  };
  for (const Case& k : cases) EXPECT_EQ(c.ClearText(k.in), k.want) << Show(k.in);
}

}  // namespace
}  // namespace quillmoor::cleaner
