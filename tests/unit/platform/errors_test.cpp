#include "internal/platform/errors.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(wrapped.GetCode(), Code::kNotFound);
}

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
  EXPECT_EQ(ErrA.Text(), "Игра не найдена");
}

TEST(Errors, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope", Code::kInvalidArgument);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_EQ(f(false).error().GetCode(), Code::kInvalidArgument);
}

}  // namespace
}  // namespace quillmoor
