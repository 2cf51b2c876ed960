/*
 * Feeds tables of inputs and expected results to the text helpers: hex, Base64, percent-encoding,
 * UTF-8, JSON strings, ASCII case folding, durations and excerpts. The tests share no state, so
 * they can run in any order. Most loop over a local table and stream the input into the failure
 * message, so a failing row names itself while the other rows still run. Helpers that append get a
 * string that already holds a character, which shows that they add to the output and do not
 * replace it.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using ::quillmoor::test::IsOkAndHolds;

// The refused characters are mostly the neighbours of the accepted ranges, where an off-by-one
// comparison would show: '/' and ':' enclose the digits, '@' comes just before 'A', '`' just
// before 'a', and 'G' and 'g' follow the last hex letters. '\xff' is negative where char is
// signed, so it must not be used as a table index unconverted.
TEST(Text, HexDigitsBothWays) {
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.c), c.want) << c.c;

  std::string out = "x";
  // The length is given because the text starts with a NUL, at which a view made from the bare
  // literal would end. Six bytes give twelve digits, the space and the Z becoming 20 and 5a.
  AppendHex(out, std::string_view("\x00\x0f\xa0\xff Z", 6));
  EXPECT_EQ(out, "x000fa0ff205a");
  AppendHex(out, "\xab", /*upper=*/true);
  EXPECT_EQ(out, "x000fa0ff205aAB");
}

// Worked row: "hi" is 01101000 01101001, split into 011010, 000110 and 1001 filled up with two
// zero bits, that is 26, 6 and 36, or "aGk"; padding brings it to four characters. The bytes FB FF
// FE give 62, 63, 63, 62, the two values on which the alphabets differ.
TEST(Text, Base64EncodesBothAlphabetsPaddedOrNot) {
  const struct {
    std::string_view bytes;
    Base64Alphabet alphabet;
    bool pad;
    std::string_view want;
  } cases[] = {
      {"", Base64Alphabet::kStandard, true, ""},
      {"h", Base64Alphabet::kStandard, true, "aA=="},
      {"hi", Base64Alphabet::kStandard, true, "aGk="},
      {"hi!", Base64Alphabet::kStandard, true, "aGkh"},
      {"\xFB\xFF\xFE", Base64Alphabet::kStandard, true, "+//+"},
      {"\xFB\xFF\xFE", Base64Alphabet::kUrl, false, "-__-"},
      {"\xFB\xF0", Base64Alphabet::kUrl, false, "-_A"},
      {"\xFB\xF0", Base64Alphabet::kUrl, true, "-_A="},
      {"h", Base64Alphabet::kUrl, false, "aA"},
      {std::string_view("\0\0\0\0", 4), Base64Alphabet::kStandard, false, "AAAAAA"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendBase64(out, c.bytes, c.alphabet, c.pad);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.want;
  }
  EXPECT_EQ(Base64("hi"), "aGk=");
}

// The two decodes on hostile texts: the loose one is what REST clients may send for bytes (the
// front's paths, queries and "-bin" headers), the strict one what a token part must be.
TEST(Text, Base64DecodesLooselyForClientsAndStrictlyForTokens) {
  // A refusal is kept apart from an empty result: the empty text decodes to a present, empty
  // string, not to nullopt.
  const std::optional<std::string> kNo;
  const struct {
    std::string_view text;
    std::optional<std::string> loose;
    std::optional<std::string> strict;
  } cases[] = {
      {"", "", ""},
      {"aGk", "hi", "hi"},
      {"aGkh", "hi!", "hi!"},
      {"aGk=", "hi", kNo},
      {"aGk==", "hi", kNo},  // the loose one does not check the padding's length
      {"aGk===", kNo, kNo},
      {"QUJD=", "ABC", kNo},
      {"QQ=", "A", kNo},
      {"=", "", kNo},
      {"==", "", kNo},
      {"a", kNo, kNo},
      {"aGkha", kNo, kNo},
      {"aB", "h", kNo},  // unused low bits set: loose drops them, strict refuses
      {"aGl", "hi", kNo},
      {"-__-", "\xFB\xFF\xFE", "\xFB\xFF\xFE"},
      {"+//+", "\xFB\xFF\xFE", kNo},
      {"-/_+", "\xFB\xFF\xFE", kNo},  // the alphabets mixed
      {"a=Gk", kNo, kNo},
      {" aGk", kNo, kNo},
      {"aGk\n", kNo, kNo},
      {"aGk.", kNo, kNo},
      {std::string_view("aG\0k", 4), kNo, kNo},
      {"\xFF"
       "aGk",
       kNo, kNo},
      {"aGk\x80", kNo, kNo},
      {"QUJDRA", "ABCD", "ABCD"},
      {"QUJDRA==", "ABCD", kNo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.loose) << c.text;
    std::optional<std::string> strict;
    // A length that leaves 1 when divided by 4 cannot be Base64 without padding, as the last
    // character would carry six bits, less than a byte. The decoder must refuse such a text,
    // "aGkha" for one, before it writes, because it is given a null output here.
    if (c.text.size() % 4 != 1) {
      // The strict decoder writes into raw memory and reports only success, so the buffer must
      // have its full size beforehand. The whole buffer is then compared, so the size must be
      // exact too: six characters, "QUJDRA", make four bytes. After a refusal the buffer is
      // dropped and strict stays nullopt.
      std::string buf(Base64DecodedSize(c.text.size()), '\0');
      if (DecodeBase64UrlStrict(c.text, reinterpret_cast<unsigned char*>(buf.data()))) strict = buf;
    } else {
      EXPECT_FALSE(DecodeBase64UrlStrict(c.text, nullptr)) << c.text;
    }
    EXPECT_EQ(strict, c.strict) << c.text;
  }
}

// Encoding works on bytes, not on letters, so the two-byte "ф" becomes two escapes. Escapes use
// upper-case digits, a space becomes %20 and not '+', and a byte listed in keep, such as '/',
// passes unchanged.
TEST(Text, PercentEncodeKeepsOnlyUnreservedBytesAndTheKept) {
  const struct {
    std::string_view text, keep, want;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c", "", "a%20b%2Fc"},
      {"a b/c", "/", "a%20b/c"},
      {"ф+%", "", "%D1%84%2B%25"},
      {std::string_view("\x00\xff", 2), "", "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep), c.want) << c.text;
}

// A refusal reports the faulty escape from its '%' on, at most three characters and fewer when the
// text ends first: "ab%4" reports "%4", and "%4g1" reports "%4g". Only a literal '+' can turn into
// a space; one that comes out of %2B stays a plus, so "%2B+" gives "+ ".
TEST(Text, PercentDecode) {
  const struct {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> want;
    std::string bad;  // what *bad holds when want is nullopt
  } cases[] = {
      {"", false, "", ""},
      {"a%20b", false, "a b", ""},
      {"%41%6a%6A", false, "Ajj", ""},
      {"a+b", false, "a+b", ""},
      {"a+b", true, "a b", ""},
      {"%2B+", true, "+ ", ""},
      {"%00", false, std::string("\0", 1), ""},
      {"%zz", false, std::nullopt, "%zz"},
      {"ab%4", false, std::nullopt, "%4"},
      {"ab%", false, std::nullopt, "%"},
      {"%4g1", false, std::nullopt, "%4g"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, since a report left over from an earlier refusal would fail the rows
    // that expect it empty.
    std::string bad;
    EXPECT_EQ(PercentDecode(c.text, c.plus_is_space, &bad), c.want) << c.text;
    EXPECT_EQ(bad, c.bad) << c.text;
  }
  EXPECT_EQ(PercentDecode("%x", false), std::nullopt);  // *bad is optional
}

// Repair puts one U+FFFD (EF BF BD) for each byte it cannot use, not one for a whole bad sequence,
// so F4 90 80 80 becomes four marks. Some literals are split in two because a \x escape swallows
// every hex digit after it, and "\xffb" would be read as a single escape.
TEST(Text, Utf8ValidityAndRepair) {
  const struct {
    std::string_view bytes;
    bool valid;
    std::string_view repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"Привет €𝄞", true, "Привет €𝄞"},
      {"a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"ok\xD0", false, "ok\xEF\xBF\xBD"},                                              // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(ToValidUtf8(c.bytes), c.repaired) << c.bytes;
  }
  Utf8Char d = DecodeUtf8("я", 0);
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.cp, U'я');
  EXPECT_EQ(d.len, 2u);
  // A stray continuation byte is reported with length 1, so a loop that steps by len still moves
  // on past it.
  d = DecodeUtf8("\x80", 0);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.len, 1u);
}

TEST(Text, JsonStringEscapesQuotesBackslashesAndControls) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f Привет </>", "\"\x7f Привет </>\""},
      {"\xff", "\"\xff\""},  // bytes are copied, not judged
  };
  for (const auto& c : cases) {
    std::string out = "=";
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, "=" + std::string(c.want)) << c.text;
  }
}

TEST(Text, TheCheckingJsonWriterWritesWhatTheTwoPassesWrite) {
  // Valid texts come out as AppendJsonString writes them; any invalid byte, wherever it is
  // (inside an ASCII run, beside an escape, a sequence cut by one), refuses the whole text and
  // leaves the output as it was.
  const std::string_view cases[] = {
      "",
      "plain ascii text, long enough for eight-byte steps",
      "Привет, \"мир\"\n\tи ещё строка",
      "\x7f \xF0\x9F\x98\x80 emoji \xE2\x82\xAC",
      std::string_view("\x00\x01\x1f", 3),
      "\xff",
      "abcdefgh\xC0\x80ijklmnop",             // overlong
      "abcdefghijklmnopqrstuvw\xED\xA0\x80",  // a surrogate after two ASCII steps
      "\xD0\"",                               // a sequence cut by a quote
      "\xD0\n\x9F",                           // and by an escape
      "Привет\xD0",                           // truncated at the end
      "\xF4\x90\x80\x80",                     // above U+10FFFF
      "\xC2\x80 \xDF\xBF",                    // the two-byte range's ends
      "\xC1\xBF",                             // and an overlong form below it
      "Ж\xD0\xC0",                            // a lead byte followed by no continuation
  };
  for (std::string_view text : cases) {
    std::string two = "=", one = "=";
    // The reference result: a text that fails the check is not written, so two stays "=".
    // Comparing one with it then proves that the checking writer leaves nothing behind, even when
    // eight good bytes come before the bad one, as in the "abcdefgh" row.
    if (ValidUtf8(text)) AppendJsonString(two, text);
    EXPECT_EQ(AppendValidJsonString(one, text), ValidUtf8(text)) << text;
    EXPECT_EQ(one, two) << text;
  }
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(LowerAscii("Content-Type: ÄB"), "content-type: Äb");  // Ä stays
  EXPECT_EQ(LowerAscii('Z'), 'z');
  // '[' comes right after 'Z', so this checks the upper end of the letter range.
  EXPECT_EQ(LowerAscii('['), '[');
  // "Ä" and "ä" are C3 84 and C3 A4 in UTF-8, so their second bytes also differ by just 0x20;
  // folding by that bit alone would make them equal.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},    {"Content-Length", "content-LENGTH", true}, {"abc", "abd", false}, {"abc", "ab", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are no letters
      {"Ä", "ä", false},  // ASCII only
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(StartsWithFold("Grpc-Metadata-X", "grpc-metadata-"));
  // A text shorter than the prefix is no match, though all of its letters agree.
  EXPECT_FALSE(StartsWithFold("Grpc", "grpc-metadata-"));
}

// The unit is seconds even below one second, and zeros at the end of the fraction are dropped.
TEST(Text, FormatSecondsAsTheLogShowsThem) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatSeconds(20s), "20s");
  EXPECT_EQ(FormatSeconds(1500ms), "1.5s");
  EXPECT_EQ(FormatSeconds(50ms), "0.05s");
  EXPECT_EQ(FormatSeconds(0s), "0s");
}

// The messages quote the whole input, not just the part that failed. The last row is 2^63
// nanoseconds, one more than a signed 64-bit count can hold, and is refused instead of wrapping
// round to a negative duration.
TEST(Text, ParseDurationErrorsReadAsGo) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"1", "time: missing unit in duration \"1\""},
      {"1sec", "time: unknown unit \"sec\" in duration \"1sec\""},
      {"", "time: invalid duration \"\""},
      {"1h1.", "time: missing unit in duration \"1h1.\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    Result<std::chrono::nanoseconds> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(got.error().GetCode(), Code::kInvalidArgument);
  }
  EXPECT_THAT(ParseDuration("1h30m0.5s"), IsOkAndHolds(1h + 30min + 500ms));
}

// The bound is 256 bytes, and the mark comes on top of it. With 255 letters before it, a two-byte
// letter would take bytes 256 and 257, so the cut falls at 255 and half a letter is never kept. A
// run of continuation bytes alone has no boundary to find: the cut goes back three bytes, to 253,
// and no further.
TEST(Excerpt, CutsLongValuesOnACodePointBoundaryWithAMark) {
  const std::string ya = "я";  // two bytes
  struct Case {
    std::string what;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"at the bound", std::string(256, 'a'), std::string(256, 'a')},
      {"one over", std::string(257, 'a'), std::string(256, 'a') + "…"},
      {"85 MiB", std::string(85 << 20, '!'), std::string(256, '!') + "…"},
      {"a two-byte letter across the bound", std::string(255, 'a') + ya + "b", std::string(255, 'a') + "…"},
      {"two-byte letters ending at the bound",
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += ya;
         return s;
       }(),
       [&] {
         // 128 letters of two bytes fill the 256 exactly, so here nothing is lost to the boundary.
         std::string s;
         for (int i = 0; i < 128; ++i) s += ya;
         return s + "…";
       }()},
      {"a four-byte sign across the bound", std::string(254, 'a') + "\xF0\x9F\x98\x80", std::string(254, 'a') + "…"},
      {"broken UTF-8 is cut at the bound", std::string(300, '\x80'), std::string(253, '\x80') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Excerpt(c.value), c.want);
    // The limit holds for the prefix without the mark, broken UTF-8 included.
    EXPECT_LE(Utf8Prefix(c.value, kExcerptBytes).size(), kExcerptBytes);
  }
}

}  // namespace
}  // namespace quillmoor
