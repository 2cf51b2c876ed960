// Readiness from fake probes: each dependency up, down or silent, the cache, shared checks and
// the drain.
#include "internal/platform/readiness/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace quillmoor::readiness {
namespace {

using namespace std::chrono_literals;

// A dependency that answers up or down, or holds its answer (ignoring the deadline, as a stuck
// peer would) until released.
class FakeProbe final : public IProbe {
 public:
  enum class Mode { kUp, kDown, kSilent };
  explicit FakeProbe(Mode mode = Mode::kUp) : mode_(mode) {}

  // The context is ignored, so only Release can end a silent check.
  Result<void> Check(const Context&) override {
    // Counting before taking the lock means a call that is about to block is already visible to
    // Calls().
    calls_.fetch_add(1);
    std::unique_lock lock(mu_);
    // The wait gives up mu_, which lets Set and Release in meanwhile. The flag makes a Release
    // that comes before the wait count as well. Once released, a silent probe falls through to the
    // success at the end and so answers up.
    if (mode_ == Mode::kSilent) released_.wait(lock, [this] { return released_flag_; });
    if (mode_ == Mode::kDown) return Fail("connection refused");
    return {};
  }
  void Set(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  // The release is permanent: the flag is not cleared, so later silent checks return at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_flag_ = true;
    released_.notify_all();
  }
  int Calls() const { return calls_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool released_flag_ = false;
  Mode mode_;
  std::atomic<int> calls_{0};
};

// A clock the test moves by hand.
struct FakeClock {
  // Atomic, so the clock may be read on another thread while the test moves it.
  std::atomic<Context::Clock::rep> ticks{0};
  Context::Clock::time_point Now() const { return Context::Clock::time_point(Context::Clock::duration(ticks.load())); }
  // The cast turns nanoseconds into the clock's own ticks, which may be of another size.
  void Advance(std::chrono::nanoseconds d) { ticks += std::chrono::duration_cast<Context::Clock::duration>(d).count(); }
};

struct Case {
  const char* name;
  FakeProbe::Mode database;
  FakeProbe::Mode store;
  State want;
};

// A state is ready with an empty reason, or not ready with one entry per failing dependency, in
// the order they were given and joined by "; ". A probe's own error text is not shown: "connection
// refused" becomes "failed". The 50ms bound is printed in seconds as 0.05s.
TEST(Readiness, ReadyOnlyWhenEveryDependencyAnswersWithinTheBound) {
  const Case cases[] = {
      {"both up", FakeProbe::Mode::kUp, FakeProbe::Mode::kUp, {true, ""}},
      {"database down", FakeProbe::Mode::kDown, FakeProbe::Mode::kUp, {false, "database: failed"}},
      {"store down", FakeProbe::Mode::kUp, FakeProbe::Mode::kDown, {false, "object store: failed"}},
      {"both down", FakeProbe::Mode::kDown, FakeProbe::Mode::kDown, {false, "database: failed; object store: failed"}},
      {"database silent past the bound",
       FakeProbe::Mode::kSilent,
       FakeProbe::Mode::kUp,
       {false, "database: no answer within 0.05s"}},
      {"store silent past the bound",
       FakeProbe::Mode::kUp,
       FakeProbe::Mode::kSilent,
       {false, "object store: no answer within 0.05s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe database(c.database);
    FakeProbe store(c.store);
    {
      // The inner block ends this object while the probes it points to still exist. Without the
      // Release calls a silent probe would still be blocked in Check at that point.
      Readiness readiness({{"database", &database}, {"object store", &store}}, Options{.bound = 50ms});
      EXPECT_EQ(readiness.Current(), c.want);
      database.Release();  // the readiness waits for its probes as it goes
      store.Release();
    }
  }
}

TEST(Readiness, CachesItsStateAndAsksAgainOnceItIsOld) {
  FakeClock clock;
  FakeProbe database;
  Readiness readiness({{"database", &database}},
                      Options{.bound = 1s, .cache = 500ms, .now = [&clock] { return clock.Now(); }});
  EXPECT_TRUE(readiness.Current().ready);
  database.Set(FakeProbe::Mode::kDown);
  // At 499ms the first answer is still within the 500ms cache, so the database going down is not
  // seen yet. One more millisecond makes the age exactly 500ms, which already counts as old.
  clock.Advance(499ms);
  EXPECT_TRUE(readiness.Current().ready) << "still the cached state";
  EXPECT_EQ(database.Calls(), 1);
  clock.Advance(1ms);
  EXPECT_EQ(readiness.Current(), (State{false, "database: failed"}));
  EXPECT_EQ(database.Calls(), 2);
  database.Set(FakeProbe::Mode::kUp);
  clock.Advance(500ms);
  EXPECT_TRUE(readiness.Current().ready) << "back without anything restarted";
}

TEST(Readiness, CallersWaitingTogetherShareOneCheck) {
  FakeProbe database(FakeProbe::Mode::kSilent);
  // The bound of 60s keeps a slow test machine from turning the shared check into a timeout.
  Readiness readiness({{"database", &database}}, Options{.bound = 60s});
  std::mutex mu;
  std::vector<State> answers;
  for (int i = 0; i < 5; ++i) {
    // This form of Current must return without waiting: the probe is silent until after the loop,
    // so a blocking call would hang here.
    readiness.Current([&](const State& s) {
      // The callbacks may run on another thread than the test's, so the list needs a lock.
      std::lock_guard lock(mu);
      answers.push_back(s);
    });
  }
  database.Release();
  EXPECT_TRUE(readiness.Current().ready);  // queued behind the same check, or its fresh state
  std::lock_guard lock(mu);
  // The five earlier callers have to be answered before the blocking call above returns; otherwise
  // the list could still be short here.
  ASSERT_EQ(answers.size(), 5u);
  for (const State& s : answers) EXPECT_TRUE(s.ready);
  EXPECT_EQ(database.Calls(), 1);
}

TEST(Readiness, AProbeStillRunningIsNotAskedAgain) {
  FakeClock clock;
  FakeProbe database(FakeProbe::Mode::kSilent);
  Readiness readiness({{"database", &database}},
                      Options{.bound = 20ms, .cache = 500ms, .now = [&clock] { return clock.Now(); }});
  // The check gives up after 20ms, but the probe itself stays blocked in Check.
  EXPECT_FALSE(readiness.Current().ready);
  // One second is past the 500ms cache, so the next call cannot be served from it and must look at
  // the probe that is still out.
  clock.Advance(1s);
  EXPECT_EQ(readiness.Current(), (State{false, "database: no answer within 0.02s"}));
  EXPECT_EQ(database.Calls(), 1) << "a stuck peer must not gather a thread per check";
  database.Release();
}

TEST(Readiness, NotReadyOnceDrainingWhateverTheDependenciesSay) {
  FakeProbe database;
  Readiness readiness({{"database", &database}});
  EXPECT_TRUE(readiness.Current().ready);
  // Draining has to override the ready state that was cached just before.
  readiness.Drain();
  EXPECT_EQ(readiness.Current(), (State{false, "draining"}));
  bool answered_at_once = false;
  // The flag is read right after the call, so the callback must have run before Current returned.
  readiness.Current([&](const State& s) { answered_at_once = !s.ready && s.reason == "draining"; });
  EXPECT_TRUE(answered_at_once);
}

TEST(Readiness, DrainAnswersTheCallersOfARunningCheckAtOnce) {
  FakeProbe database(FakeProbe::Mode::kSilent);
  Readiness readiness({{"database", &database}}, Options{.bound = 60s});
  std::promise<State> answer;
  // A promise accepts one value and set_value throws on a second, so the caller must be answered
  // once only: by Drain, and not again when the probe finally returns.
  readiness.Current([&](const State& s) { answer.set_value(s); });
  auto answered = answer.get_future();
  readiness.Drain();
  // Waiting for 0s only polls, so the answer must already be there when Drain returns, although
  // the probe is still blocked.
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready) << "a stopping process does not wait for its peers";
  EXPECT_EQ(answered.get(), (State{false, "draining"}));
  database.Release();
}

}  // namespace
}  // namespace quillmoor::readiness
