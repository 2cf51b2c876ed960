// The e-mail rules of the account service: normalisation and the one-address check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/services/users_service/users_service.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::users_service {
namespace {

using ::quillmoor::test::FailsWith;

// Raw input goes through normalizeEmail, which trims the ends and lower-cases, and the whole
// result is compared. The second test gives validateEmail text already in that form, lower case
// with no outer spaces, and expects success or one of two errors. Normalising does not judge an
// address: inner spaces survive it, and empty or blank input becomes an empty string, which the
// check reports as missing.
TEST(EmailRulesTest, Normalise) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"alice@example.com", "alice@example.com"},
      {"  Alice@Example.COM \t\n", "alice@example.com"},
      {"\u00a0BOB@x.org\u2003", "bob@x.org"},  // no-break and em spaces are white space too
      {"ÁLVARO@ПРИМЕР.РФ", "álvaro@пример.рф"},
      {"In Side@X", "in side@x"},  // only the ends are trimmed
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeEmail(c.in), c.want) << '"' << c.in << '"';
}

TEST(EmailRulesTest, CheckOnNormalisedText) {
  struct Case {
    std::string email;
    std::string want;  // "ok" or the error's text
  };
  const std::string bad = "Некорректный email";
  // The NUL row passes its length, 5 + 1 + 12 = 18, because a plain literal would end at the NUL
  // and leave "alice", which fails for another reason. The row with a line break must fail
  // although its first line alone would pass.
  const std::vector<Case> cases = {
      {"", "Email не указан"},
      {"alice@example.com", "ok"},
      {"user+tag.more@sub.example.org", "ok"},
      {"alice@localhost", "ok"},  // a domain without a dot passes
      {"álvaro@пример.рф", "ok"},
      {"\"quoted local\"@example.com", "ok"},
      {"alice example <alice@example.com>", bad},
      {"<alice@example.com>", bad},
      {"alice@example.com (work)", bad},
      {"(work) alice@example.com", bad},
      {"friends: alice@example.com;", bad},
      {"alice@example.com, bob@example.com", bad},
      {"alice", bad},
      {"alice@", bad},
      {"@example.com", bad},
      {"a@b@example.com", bad},
      {"alice @example.com", bad},
      {"alice@ example.com", bad},
      {"a..b@example.com", bad},
      {".alice@example.com", bad},
      {"alice@example.com\r\nbcc: eve@example.com", bad},
      {std::string("alice\0@example.com", 18), bad},
      {"\xff@example.com", bad},
  };
  for (const Case& c : cases) {
    Result<void> r = validateEmail(c.email);
    EXPECT_EQ(r ? std::string("ok") : r.error().Text(), c.want) << '"' << c.email << '"';
  }
  // The table compares texts; these two lines tie each failure to its error constant.
  EXPECT_THAT(validateEmail(""), FailsWith(ErrEmailMissing));
  EXPECT_THAT(validateEmail("<a@b.c>"), FailsWith(ErrEmailInvalid));
}

}  // namespace
}  // namespace quillmoor::users_service
