/*
 * Exercises Context by deriving chains of contexts and checking how each link passes on or blocks
 * an end and a value. A context can end through a deadline, a CancelSource or a probe, and Done()
 * and Err() report it. Ends travel from a context to those derived from it, never back, and
 * WithoutCancel cuts them off while values stay readable. Callbacks from OnCancel live as long as
 * their CancelRegistration, whose destruction also waits for a callback that is running.
 */
#include "internal/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using ::quillmoor::test::FailsWith;

TEST(Context, BackgroundIsLiveForever) {
  Context c;
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Deadline().has_value());
}

TEST(Context, EarliestDeadlineWinsAndExpires) {
  // The shortest timeout sits in the middle, so neither an earlier nor a later 1h may replace the
  // 10ms.
  Context c = Context().WithTimeout(1h).WithTimeout(10ms).WithTimeout(1h);
  ASSERT_TRUE(c.Deadline().has_value());
  // The margin of 1s tells 10ms from 1h without depending on how fast the machine runs.
  EXPECT_LT(*c.Deadline(), Context::Clock::now() + 1s);
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(c.Err().has_value());
  EXPECT_THAT(c.Err(), FailsWith(ErrDeadlineExceeded));
  EXPECT_EQ(c.Err().error().Text(), "context deadline exceeded");
}

TEST(Context, CancelReachesChildrenNotParents) {
  std::shared_ptr<CancelSource> cancel;
  Context parent;
  Context c = parent.WithCancel(&cancel);
  // The child is derived through WithValue, which must hand on the cancellation of the context it
  // wraps.
  Context child = c.WithValue("k", 1);
  EXPECT_FALSE(child.Done());
  cancel->Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_THAT(child.Err(), FailsWith(ErrCanceled));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, ProbeCancels) {
  bool gone = false;
  Context c = Context().WithCancelProbe([&] { return gone; });
  EXPECT_FALSE(c.Done());
  // Nothing notifies the context of this change, so Done() has to ask the probe again instead of
  // keeping its earlier answer.
  gone = true;
  EXPECT_TRUE(c.Done());
}

TEST(Context, OnCancelRunsWhenCancelledAndAtOnceWhenAlready) {
  std::shared_ptr<CancelSource> source;
  Context c = Context().WithCancel(&source).WithValue("k", 1);
  EXPECT_TRUE(c.Cancellable());
  // A deadline alone does not count as cancellable; that needs a source above the context.
  EXPECT_FALSE(Context().WithTimeout(1h).Cancellable());
  int ran = 0;
  CancelRegistration reg = c.OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  source->Cancel();
  EXPECT_EQ(ran, 1);
  source->Cancel();  // a second Cancel runs nothing again
  EXPECT_EQ(ran, 1);
  int late = 0;
  // The source is already cancelled, so the callback runs before OnCancel returns.
  CancelRegistration after = c.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // A context nothing can cancel never runs the callback.
  int never = 0;
  {
    CancelRegistration none = Context().WithTimeout(1ms).OnCancel([&] { ++never; });
  }
  EXPECT_EQ(never, 0);
}

TEST(Context, OnCancelDoesNotReachPastWithoutCancel) {
  std::shared_ptr<CancelSource> source;
  // The source is upstream of the cut, so cancelling it must neither end the detached context nor
  // run callbacks registered on it.
  Context detached = Context().WithCancel(&source).WithoutCancel();
  EXPECT_FALSE(detached.Cancellable());
  int ran = 0;
  CancelRegistration reg = detached.OnCancel([&] { ++ran; });
  source->Cancel();
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(detached.Done());
}

TEST(Context, AResetRegistrationDoesNotRun) {
  std::shared_ptr<CancelSource> source;
  Context c = Context().WithCancel(&source);
  int ran = 0;
  {
    // The registration dies at the end of this block, which withdraws the callback before Cancel
    // is called.
    CancelRegistration reg = c.OnCancel([&] { ++ran; });
  }
  CancelRegistration kept = c.OnCancel([&] { ran += 10; });
  // Moving hands the registration over without running or dropping it. The total of 10 shows this:
  // 11 would mean the withdrawn callback ran too, and 20 that the moved one ran twice.
  CancelRegistration moved = std::move(kept);
  source->Cancel();
  EXPECT_EQ(ran, 10);
}

TEST(Context, UnregisteringWaitsForACallbackThatIsRunning) {
  std::shared_ptr<CancelSource> source;
  Context c = Context().WithCancel(&source);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // Holding the registration by pointer lets the test destroy it at a chosen moment, while the
  // callback is still in its 50ms sleep. If destruction returned early, an owner could free what
  // the callback still uses.
  auto reg = std::make_unique<CancelRegistration>(c.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread canceller([&] { source->Cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // returns only once the callback is done
  EXPECT_TRUE(finished);
}

// Value returns a pointer, and a missing key and a value of another type both give nullptr. A
// repeated key hides the outer one only for contexts derived after it.
TEST(Context, ValuesAreTypedAndNearestWins) {
  Context c =
      Context().WithValue("claims", std::string("outer")).WithValue("n", 3).WithValue("claims", std::string("inner"));
  ASSERT_NE(c.Value<std::string>("claims"), nullptr);
  EXPECT_EQ(*c.Value<std::string>("claims"), "inner");
  EXPECT_EQ(*c.Value<int>("n"), 3);
  EXPECT_EQ(c.Value<std::string>("n"), nullptr);  // wrong type
  EXPECT_EQ(c.Value<int>("missing"), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  std::shared_ptr<CancelSource> cancel;
  // This context has three ways to end: the probe says so at once, the source is cancelled below,
  // and the 10ms deadline passes during the sleep. The detached context must ignore them all.
  Context request =
      Context().WithValue("claims", 7).WithTimeout(10ms).WithCancel(&cancel).WithCancelProbe([] { return true; });
  Context detached = request.WithoutCancel();
  EXPECT_TRUE(request.Done());
  cancel->Cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value<int>("claims"), nullptr);
  EXPECT_EQ(*detached.Value<int>("claims"), 7);
  // Its own children may end again.
  Context bounded = detached.WithTimeout(1h);
  EXPECT_FALSE(bounded.Done());
  ASSERT_TRUE(bounded.Deadline().has_value());
  // A negative timeout puts the deadline in the past, so the child is done from the start.
  EXPECT_TRUE(detached.WithTimeout(-1s).Done());
}

}  // namespace
}  // namespace quillmoor
