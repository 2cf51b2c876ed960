// The drain of a stopping server: passes, refusal once closed, waiting, cancelling.
#include "internal/platform/drain.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmoor {
namespace {

using Clock = Context::Clock;

TEST(Drain, ClosedRefusesNewCallsAndWaitsForThoseInside) {
  Drain drain;
  auto first = drain.Enter();
  auto second = drain.Enter();
  ASSERT_NE(first, nullptr);
  auto copy = second;  // a pass is held until its last copy goes
  EXPECT_EQ(drain.Inside(), 2u);
  drain.Close();
  EXPECT_TRUE(drain.Closed());
  EXPECT_EQ(drain.Enter(), nullptr);
  EXPECT_FALSE(drain.WaitIdle(Clock::now() + std::chrono::milliseconds(20)));

  std::thread leaving([&] {
    first.reset();
    second.reset();
    copy.reset();
  });
  EXPECT_TRUE(drain.WaitIdle(Clock::now() + std::chrono::seconds(30)));
  leaving.join();
  EXPECT_EQ(drain.Inside(), 0u);
}

TEST(Drain, CancelEndsEveryContextDerivedFromIt) {
  Drain drain;
  std::shared_ptr<CancelSource> own;
  Context call = drain.CallContext().WithCancel(&own).WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(call.Done());
  drain.Cancel();
  EXPECT_TRUE(call.Done());
  EXPECT_TRUE(Is(call.Err().error(), ErrCanceled));
  EXPECT_TRUE(drain.WaitIdle(Clock::now()));  // nobody inside
}

}  // namespace
}  // namespace quillmoor
