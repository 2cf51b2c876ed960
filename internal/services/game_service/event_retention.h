// Keeps the game events table to the retention: every interval, on a thread of its own, removes
// the events older than the retention and the counters of deleted games. Any number of server
// processes may run one on the same database: the prune runs in one of them at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/context.h"
#include "internal/repos/game_events_repo/game_events_repo.h"

namespace quillmoor::game_service {

class EventRetention {
 public:
  static constexpr std::chrono::nanoseconds kDefaultRetention = std::chrono::hours(24);
  static constexpr std::chrono::nanoseconds kInterval = std::chrono::minutes(1);

  // events must outlive this. The first prune runs one interval after Start.
  EventRetention(repos::IGameEventsRepo& events, std::chrono::nanoseconds retention,
                 std::chrono::nanoseconds interval = kInterval);
  ~EventRetention();  // stops
  EventRetention(const EventRetention&) = delete;
  EventRetention& operator=(const EventRetention&) = delete;

  void Start();
  // Cancels a prune in flight and returns once the thread has ended; idempotent.
  void Stop();

 private:
  void Loop();

  repos::IGameEventsRepo& events_;
  const std::chrono::microseconds retention_;
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::shared_ptr<CancelSource> cancel_;
  Context ctx_;
  std::thread thread_;
};

}  // namespace quillmoor::game_service
