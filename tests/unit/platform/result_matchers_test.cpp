/*
 * Tests the gMock matchers for results: IsOk, IsOkAndHolds and FailsWith. One test checks which
 * results match, with values, void results, wrapped errors and a type derived from std::expected.
 * The other checks the wording of descriptions and failure explanations, since that is what a
 * reader of a failed test has to go by.
 */
#include "tests/support/result_matchers/result_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace quillmoor {
namespace {

using test::FailsWith;
using test::IsOk;
using test::IsOkAndHolds;
using ::testing::DescribeMatcher;
using ::testing::Gt;
using ::testing::Not;

// What a failed match says after "Value of: ... Actual: ...".
template <typename M, typename R>
std::string Explain(const M& matcher, const R& result) {
  ::testing::StringMatchResultListener listener;
  ::testing::ExplainMatchResult(matcher, result, &listener);
  // The verdict of ExplainMatchResult is dropped because only the listener's text is wanted; that
  // text is produced for matches and mismatches alike.
  return listener.str();
}

const Error ErrGone = Error::New("Игра не найдена", Code::kNotFound);

// The matchers read only the std::expected interface, so a result type derived from it works too.
template <typename T>
class Derived : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

TEST(ResultMatchers, MatchValuesAndErrors) {
  Result<int> five = 5;
  // Wrapping gives this result another text than ErrGone, so FailsWith can match only by identity
  // along the chain.
  Result<int> gone = Fail(Wrap("get: %w", ErrGone));
  Result<void> done;
  Result<void> failed = Fail(ErrGone);

  EXPECT_THAT(five, IsOk());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(gone, Not(IsOk()));
  EXPECT_THAT(five, IsOkAndHolds(5));
  // The argument may be a plain value, compared for equality, or another matcher applied to the
  // held value.
  EXPECT_THAT(five, IsOkAndHolds(Gt(4)));
  EXPECT_THAT(five, Not(IsOkAndHolds(6)));
  EXPECT_THAT(gone, Not(IsOkAndHolds(5)));
  EXPECT_THAT(gone, FailsWith(ErrGone));  // through the wrapping
  EXPECT_THAT(failed, FailsWith(ErrGone));
  EXPECT_THAT(failed, Not(FailsWith(Error::New("Игра не найдена"))));  // same text, other identity
  // An OK result has no error to read, so FailsWith must answer no before touching it.
  EXPECT_THAT(done, Not(FailsWith(ErrGone)));

  Derived<std::string> text = std::string("ann");
  // std::unexpected works through the inherited constructors, so the derived type is filled like a
  // plain std::expected.
  Derived<std::string> missing = std::unexpected(ErrGone);
  EXPECT_THAT(text, IsOkAndHolds("ann"));
  EXPECT_THAT(missing, FailsWith(ErrGone));
  EXPECT_THAT(missing, Not(IsOk()));
}

TEST(ResultMatchers, FailuresNameTheErrorText) {
  Result<int> gone = Fail(Wrap("get: %w", ErrGone));
  Result<int> five = 5;
  EXPECT_EQ(Explain(IsOk(), gone), "which fails with \"get: Игра не найдена\"");
  // IsOkAndHolds on a failed result reports the error and does not go on to the inner matcher,
  // which would have no value to look at.
  EXPECT_EQ(Explain(IsOkAndHolds(5), gone), "which fails with \"get: Игра не найдена\"");
  EXPECT_EQ(Explain(IsOkAndHolds(6), five), "which is OK and holds 5");
  EXPECT_EQ(Explain(FailsWith(ErrGone), five), "which is OK");
  EXPECT_EQ(Explain(FailsWith(Error::New("other")), gone), "which fails with \"get: Игра не найдена\"");
  // The result type must be named because the matcher takes its concrete type only when it is
  // applied to one.
  EXPECT_EQ(DescribeMatcher<Result<int>>(IsOk()), "is OK");
  // The part "is equal to 6" comes from gMock's own description of the inner matcher.
  EXPECT_EQ(DescribeMatcher<Result<int>>(IsOkAndHolds(6)), "is OK and holds a value that is equal to 6");
  EXPECT_EQ(DescribeMatcher<Result<int>>(FailsWith(ErrGone)), "fails with \"Игра не найдена\"");
}

}  // namespace
}  // namespace quillmoor
