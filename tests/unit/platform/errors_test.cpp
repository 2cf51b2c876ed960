/*
 * Pins down what an Error carries and how it survives wrapping and copying. Identity is separate
 * from text: Is() follows the chain of causes and compares where errors came from, so equal texts
 * do not match. The With... calls and FailedOn return changed copies that still count as the
 * original. The code, SQLSTATE and dependency are looked up through the chain, with the outermost
 * setting found first.
 */
#include "internal/platform/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor {
namespace {

const Error ErrA = Error::New("Игра не найдена", Code::kNotFound);
const Error ErrB = Error::New("Игра не найдена");  // same text, other identity

TEST(Errors, IdentityLooksThroughWrappingNotText) {
  Error wrapped = Wrap("outer: %w", Wrap("middle: %w", ErrA));
  EXPECT_TRUE(Is(wrapped, ErrA));
  EXPECT_FALSE(Is(wrapped, ErrB));
  EXPECT_FALSE(Is(ErrB, ErrA));
  EXPECT_EQ(wrapped.Text(), "outer: middle: Игра не найдена");
  // The code was set on the innermost error only, so it has to be found through both wrappings.
  EXPECT_EQ(wrapped.GetCode(), Code::kNotFound);
}

// The first %v or %w is replaced by the inner text, and a format with neither gets a space and the
// text appended. Only one verb is filled in, so "%w%w" gives "boom%w".
TEST(Errors, WrapFormats) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"QueryRow failed: %v\n", "QueryRow failed: boom\n"},
      {"email send: %w", "email send: boom"},
      {"Failed to listen:", "Failed to listen: boom"},
      {"%w%w", "boom%w"},
  };
  Error inner = Error::New("boom");
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.format, inner).Text(), c.want) << c.format;
  }
}

TEST(Errors, CopiesKeepIdentityUnderOtherTextOrCode) {
  Error e = ErrA.WithText("duplicate (SQLSTATE 23505)").WithCode(Code::kAlreadyExists);
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_TRUE(Is(Wrap("x: %w", e), ErrA));
  EXPECT_EQ(e.Text(), "duplicate (SQLSTATE 23505)");
  EXPECT_EQ(e.GetCode(), Code::kAlreadyExists);
  // The copies were changed, not the shared constant, which other tests compare against.
  EXPECT_EQ(ErrA.Text(), "Игра не найдена");
}

TEST(Errors, SqlStateIsTheFirstInTheChainAndKeepsIdentity) {
  const Error named = Error::New("unique violation (SQLSTATE 23505)").WithSqlState("23505");
  Error server = named.WithText("ERROR: duplicate key (SQLSTATE 23505)");
  EXPECT_TRUE(Is(server, named));
  EXPECT_EQ(SqlState(server), "23505");
  EXPECT_EQ(SqlState(Wrap("sign-up: %w", server)), "23505");
  Error other = Error::New("ERROR: syntax (SQLSTATE 42601)").WithSqlState("42601");
  EXPECT_FALSE(Is(other, named));
  // The chain holds two states, 42601 on the inner error and 40001 on the wrapping one; the search
  // starts outside and stops at 40001.
  EXPECT_EQ(SqlState(Wrap("outer: %w", Wrap("x", other).WithSqlState("40001"))), "40001");
  EXPECT_EQ(SqlState(ErrA), "");
}

TEST(Errors, TheDependencyIsTheFirstInTheChainAndKeepsIdentity) {
  EXPECT_EQ(DependencyOf(ErrA), Dependency::kNone);
  Error lost = ErrA.FailedOn(Dependency::kDatabase);
  EXPECT_TRUE(Is(lost, ErrA));
  EXPECT_EQ(lost.Text(), ErrA.Text());
  EXPECT_EQ(DependencyOf(ErrA), Dependency::kNone);  // the named error itself is unchanged
  // WithText changes the wrapping copy but must not cut the chain that leads to the dependency.
  EXPECT_EQ(DependencyOf(Wrap("sign-up: %w", lost).WithText("other text")), Dependency::kDatabase);
  // The outer kMail hides the inner kDatabase, by the same outermost-first rule as for SQLSTATE.
  EXPECT_EQ(DependencyOf(Wrap("mail: %w", lost).FailedOn(Dependency::kMail)), Dependency::kMail);
  EXPECT_EQ(DependencyName(Dependency::kObjectStore), "object store");
  EXPECT_EQ(DependencyName(Dependency::kNone), "");
}

TEST(Errors, AroundIsBothErrorsUnderTheCausesText) {
  const Error marker = Error::New("marker");
  Error cause = ErrA.WithCode(Code::kNotFound).FailedOn(Dependency::kObjectStore);
  // The result matches both the marker and the cause, but shows the cause's text, code and
  // dependency. Callers can thus test for the marker without losing what went wrong.
  Error both = marker.Around(cause);
  EXPECT_TRUE(Is(both, marker));
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_EQ(both.Text(), ErrA.Text());
  EXPECT_EQ(both.GetCode(), Code::kNotFound);
  EXPECT_EQ(DependencyOf(both), Dependency::kObjectStore);
  // Around leaves the marker itself unchanged; otherwise later errors built from it would match
  // this cause.
  EXPECT_FALSE(Is(marker, ErrA));
}

TEST(Errors, ACopyOfATemporaryKeepsItsOwnIdentity) {
  // The identity of a copy is held, not borrowed: a temporary's address that a later error
  // reuses must not make the two errors one.
  std::vector<Error> copies;
  // Each Error::New here is a temporary that is gone when its statement ends, so the next one may
  // be allocated at the same address. Sixty-four rounds make such reuse likely.
  for (int i = 0; i < 64; ++i) copies.push_back(Error::New("e" + std::to_string(i)).WithCode(Code::kInternal));
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      // Both orders of each pair are checked, as Is(a, b) is not symmetric in general.
      if (i != j) {
        ASSERT_FALSE(Is(copies[i], copies[j])) << i << " " << j;
      }
    }
    EXPECT_TRUE(Is(copies[i].WithText("x"), copies[i]));
  }
}

TEST(Errors, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // Fail gives a value that converts to the error side of any Result, so the lambda can return
    // it beside a plain 7.
    if (!ok) return Fail("nope", Code::kInvalidArgument);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_EQ(f(false).error().GetCode(), Code::kInvalidArgument);
}

}  // namespace
}  // namespace quillmoor
