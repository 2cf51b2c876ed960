// gMock matchers for Result<T>: any std::expected<T, Error>, or a class derived from one.
//
//   EXPECT_THAT(users.DeleteUser(ctx, id), IsOk());
//   EXPECT_THAT(users.GetUserByID(ctx, id), IsOkAndHolds(Field(&User::Username, "ann")));
//   EXPECT_THAT(users.GetUserByID(ctx, id), FailsWith(ErrUserNotFound));   // Is() looks through Wrap
//
// A failed match names the error's text, or the value that was there instead of an error.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/platform/errors.h"

namespace quillmoor::test {
namespace result_matchers_internal {

template <typename R>
void ExplainError(const R& r, ::testing::MatchResultListener* listener) {
  *listener << "which fails with \"" << r.error().Text() << "\"";
}

class IsOkMatcher {
 public:
  template <typename R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return true;
    ExplainError(r, listener);
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

class FailsWithMatcher {
 public:
  explicit FailsWithMatcher(Error target) : target_(std::move(target)) {}
  template <typename R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) {
      *listener << "which is OK";
      return false;
    }
    ExplainError(r, listener);
    return Is(r.error(), target_);
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with \"" << target_.Text() << "\""; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not fail with \"" << target_.Text() << "\""; }

 private:
  Error target_;
};

template <typename ResultRef>
class IsOkAndHoldsImpl final : public ::testing::MatcherInterface<ResultRef> {
  using Value = typename std::remove_cvref_t<ResultRef>::value_type;

 public:
  template <typename Inner>
  explicit IsOkAndHoldsImpl(Inner&& inner)
      : inner_(::testing::SafeMatcherCast<const Value&>(std::forward<Inner>(inner))) {}

  bool MatchAndExplain(ResultRef r, ::testing::MatchResultListener* listener) const override {
    if (!r.has_value()) {
      ExplainError(r, listener);
      return false;
    }
    ::testing::StringMatchResultListener inner_listener;
    const bool matched = inner_.MatchAndExplain(r.value(), &inner_listener);
    *listener << "which is OK and holds " << ::testing::PrintToString(r.value());
    const std::string why = inner_listener.str();
    if (!why.empty()) *listener << ", " << why;
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is OK and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or holds a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const Value&> inner_;
};

template <typename Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}
  template <typename R>
  operator ::testing::Matcher<R>() const {  // NOLINT: gMock converts matchers implicitly
    return ::testing::Matcher<R>(new IsOkAndHoldsImpl<const R&>(inner_));
  }

 private:
  Inner inner_;
};

}  // namespace result_matchers_internal

// The result holds a value (or, for Result<void>, is no error).
inline ::testing::PolymorphicMatcher<result_matchers_internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(result_matchers_internal::IsOkMatcher());
}

// The result holds a value that matches inner (a matcher or a plain value).
template <typename Inner>
result_matchers_internal::IsOkAndHoldsMatcher<std::decay_t<Inner>> IsOkAndHolds(Inner&& inner) {
  return result_matchers_internal::IsOkAndHoldsMatcher<std::decay_t<Inner>>(std::forward<Inner>(inner));
}

// The result is an error for which Is(error, target) holds.
inline ::testing::PolymorphicMatcher<result_matchers_internal::FailsWithMatcher> FailsWith(const Error& target) {
  return ::testing::MakePolymorphicMatcher(result_matchers_internal::FailsWithMatcher(target));
}

}  // namespace quillmoor::test
