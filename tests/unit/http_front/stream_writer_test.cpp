// The lanes that send streamed answers: each stream made due is flushed on its lane's thread,
// once each time, spread over the lanes; nothing is flushed or kept once the writer stops.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cmd/quillmoor_server/front/stream_writer.h"

namespace quillmoor::front {
namespace {

using namespace std::chrono_literals;

// Counts its flushes, with the thread of each.
class Target final : public StreamWriter::IFlush {
 public:
  void Flush() override {
    std::function<void()> again;
    {
      std::lock_guard lock(mu_);
      ++flushes_;
      threads_.insert(std::this_thread::get_id());
      again = again_;
      cv_.notify_all();
    }
    if (again) again();
  }
  // Waits for n flushes in all; false after 5 s.
  bool Wait(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return flushes_ >= n; });
  }
  int Flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::function<void()> again_;  // set before the first Due

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int flushes_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(StreamWriterTest, EveryStreamMadeDueIsFlushedOnItsLaneEachTime) {
  StreamWriter writer(2);
  std::vector<std::shared_ptr<Target>> targets;
  std::vector<std::size_t> lanes;
  for (int i = 0; i < 200; ++i) {
    targets.push_back(std::make_shared<Target>());
    lanes.push_back(writer.NextLane());
  }
  for (int round = 1; round <= 3; ++round) {
    for (std::size_t i = 0; i < targets.size(); ++i) writer.Due(lanes[i], targets[i]);
    for (auto& t : targets) ASSERT_TRUE(t->Wait(round)) << "round " << round;
  }
  std::set<std::thread::id> threads;
  for (auto& t : targets) {
    EXPECT_EQ(t->Flushes(), 3);
    ASSERT_EQ(t->Threads().size(), 1u);  // a stream stays on its lane
    threads.insert(*t->Threads().begin());
  }
  EXPECT_EQ(threads.size(), 2u);  // the streams were spread over both lanes
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(StreamWriterTest, AStreamMadeDueFromItsOwnFlushIsFlushedAgain) {
  StreamWriter writer(1);
  auto target = std::make_shared<Target>();
  int left = 3;
  target->again_ = [&] {
    if (--left > 0) writer.Due(0, target);
  };
  writer.Due(0, target);
  EXPECT_TRUE(target->Wait(3));
}

TEST(StreamWriterTest, AStoppedWriterFlushesNothingAndKeepsNoStream) {
  auto writer = std::make_unique<StreamWriter>(1);
  auto late = std::make_shared<Target>();
  writer->Stop();
  writer->Due(0, late);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late->Flushes(), 0);
  EXPECT_EQ(late.use_count(), 1);  // the writer let go of it
  writer.reset();                  // a second stop, in the destructor, is harmless
}

}  // namespace
}  // namespace quillmoor::front
