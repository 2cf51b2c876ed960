// Stop signals reach the watcher, one after the other, instead of ending the process.
#include "internal/platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

TEST(StopSignals, EachSignalIsHandedToTheWatcherInTurn) {
  StopSignals signals;
  std::mutex mu;
  std::condition_variable seen_cv;
  std::vector<std::string> seen;
  signals.Watch([&](std::string_view name) {
    std::lock_guard lock(mu);
    seen.emplace_back(name);
    seen_cv.notify_all();
  });
  for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
    // Holding the lock from the count until wait_for lets it go keeps the callback from adding a
    // name in between. For the third signal, before is 2 and the wait ends at 3. Waiting in each
    // round matters, since equal signals that are pending together can merge into one.
    std::unique_lock lock(mu);
    std::size_t before = seen.size();
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(seen_cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() > before; }));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"SIGTERM", "SIGINT", "SIGTERM"}));
}

}  // namespace
}  // namespace quillmoor
