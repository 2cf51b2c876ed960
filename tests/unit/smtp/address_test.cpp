/*
 * Pins down how ParseMailbox splits one mailbox into a display name and an addr-spec, and what
 * error text it returns when it refuses the input. Two tables drive it: accepted strings with the
 * expected Name and AddrSpec, and rejected strings with the expected message. Messages are
 * compared whole, so rewording one in the parser breaks the second test.
 */
#include "internal/platform/smtp/address.h"

#include <gtest/gtest.h>

#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::smtp {
namespace {

using ::quillmoor::test::IsOk;

// name is empty when the input has no display name. When present it is kept as written, so quotes
// stay around "Petrov, Ivan" and an encoded word is not decoded.
struct Good {
  const char* in;
  const char* name;
  const char* spec;
};

TEST(ParseMailbox, AcceptsEveryMailboxForm) {
  const Good cases[] = {
      {"player@example.com", "", "player@example.com"},
      {"  player@example.com  ", "", "player@example.com"},
      {"first.last+tag@sub.example.com", "", "first.last+tag@sub.example.com"},
      {"<player@example.com>", "", "player@example.com"},
      {"Ivan <ivan@example.com>", "Ivan", "ivan@example.com"},
      {"Иван Петров <ivan@example.com>", "Иван Петров", "ivan@example.com"},
      {"\"Petrov, Ivan\" <ivan@example.com>", "\"Petrov, Ivan\"", "ivan@example.com"},
      {"J. R. Tolkien <jrr@example.com>", "J. R. Tolkien", "jrr@example.com"},
      {"=?utf-8?q?=D0=98?= <i@example.com>", "=?utf-8?q?=D0=98?=", "i@example.com"},
      {"иван@пример.рф", "", "иван@пример.рф"},
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"\"a\\\"b\"@example.com", "", "\"a\\\"b\"@example.com"},
      {"user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"player@example.com (the player)", "", "player@example.com"},
      {"(c (nested)) Ivan (x) <ivan (y) @ example.com> (z)", "Ivan", "ivan@example.com"},
      {"player@localhost", "", "player@localhost"},
  };
  for (const Good& c : cases) {
    auto got = ParseMailbox(c.in);
    // A failed parse has no value to dereference below, so this has to be an ASSERT; it also ends
    // the test, leaving later rows unchecked.
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(got->Name, c.name) << c.in;
    EXPECT_EQ(got->AddrSpec, c.spec) << c.in;
  }
}

TEST(ParseMailbox, DescribesEachFault) {
  // The input is a std::string so that a row can hold a NUL: the explicit length 15 covers a, NUL,
  // b, @ and the 11 characters of example.com. As a C string it would end after "a" and test
  // something else. Where several faults meet, the row fixes which one is reported: a CR LF before
  // "Bcc:" counts as a control character, not as a second address.
  const std::pair<std::string, const char*> cases[] = {
      {"", "mail: no address"},
      {"   ", "mail: no address"},
      {"(only a comment)", "mail: no address"},
      {"player", "mail: missing @ in addr-spec"},
      {"not an address", "mail: missing @ in addr-spec"},
      {"@example.com", "mail: no local-part in addr-spec"},
      {"player@", "mail: no domain in addr-spec"},
      {"player@.com", "mail: no domain in addr-spec"},
      {"a..b@example.com", "mail: misplaced dot in local-part"},
      {".a@example.com", "mail: no local-part in addr-spec"},
      {"a.@example.com", "mail: misplaced dot in local-part"},
      {"a@example..com", "mail: misplaced dot in domain"},
      {"a@example.com.", "mail: misplaced dot in domain"},
      {"Ivan <ivan@example.com", "mail: unclosed angle-addr"},
      {"Ivan ivan@example.com", "mail: missing @ in addr-spec"},
      {"a@example.com, b@example.com", "mail: expected single address"},
      {"a@example.com b@example.com", "mail: expected single address"},
      {"a@example.comBcc: thief@example.com", "mail: expected single address"},
      {"<a@example.com> trailing", "mail: expected single address"},
      {"\"open@example.com", "mail: unclosed quoted-string"},
      {"a@example.com (open", "mail: unclosed comment"},
      {"a@[1.2.3.4", "mail: unclosed domain literal"},
      {"a@[1[2]", "mail: misformatted domain literal"},
      {"a@example.com\r\nBcc: thief@example.com", "mail: control character in address"},
      {std::string("a\0b@example.com", 15), "mail: control character in address"},
      {"a\x7f@example.com", "mail: control character in address"},
      {"\xff@example.com", "mail: invalid UTF-8 in address"},
      {"a@exam\xd0ple.com", "mail: invalid UTF-8 in address"},
      {"\xed\xa0\x80@example.com", "mail: invalid UTF-8 in address"},
      {"group: a@example.com;", "mail: missing @ in addr-spec"},
      {"a@b@c", "mail: expected single address"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseMailbox(in);
    // error() may be read only when there is no value, so an input accepted by mistake must stop
    // the test here.
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), want) << in;
  }
}

}  // namespace
}  // namespace quillmoor::smtp
