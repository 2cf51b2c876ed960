/*
 * Prunes old game events once per interval on its own thread. Start launches Loop, which sleeps on
 * wake_ and prunes with mu_ released. Stop sets stopping_, cancels the context a running prune
 * uses, and joins.
 */
#include "internal/services/game_service/event_retention.h"

#include "internal/platform/log.h"

namespace quillmoor::game_service {

EventRetention::EventRetention(repos::IGameEventsRepo& events, std::chrono::nanoseconds retention,
                               std::chrono::nanoseconds interval)
    : events_(events),
      retention_(std::chrono::duration_cast<std::chrono::microseconds>(retention)),
      interval_(interval),
      ctx_(Context().WithCancel(&cancel_)) {}

EventRetention::~EventRetention() { Stop(); }

void EventRetention::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void EventRetention::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  cancel_->Cancel();
  if (thread_.joinable()) thread_.join();
}

void EventRetention::Loop() {
  std::unique_lock lock(mu_);
  // False means the interval ran out with no stop, so it is time to prune. The predicate also
  // catches a stop whose notification came during a prune.
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    // A prune that cannot finish within an interval is stopped; the next one goes on from there.
    Result<repos::PrunedEvents> pruned = events_.Prune(ctx_.WithTimeout(interval_), retention_);
    if (!pruned && !ctx_.Done()) log::Print("Unable to prune game events: " + pruned.error().Text());
    lock.lock();
  }
}

}  // namespace quillmoor::game_service
