/*
 * Counts the calls in progress under mu_: Enter adds one, dropping the last copy of a pass removes
 * it through Leave, and WaitIdle sleeps until the count is zero.
 */
#include "internal/platform/drain.h"

namespace quillmoor {

// cancel_ is declared before ctx_, so it already exists when WithCancel stores the source in it.
Drain::Drain() : ctx_(Context().WithCancel(&cancel_)) {}

std::shared_ptr<void> Drain::Enter() {
  {
    // One lock covers check and count, so no call gets in after Close() has returned.
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return nullptr;
    ++inside_;
  }
  // A pass is an empty object whose deleter leaves the drain.
  return std::shared_ptr<void>(static_cast<void*>(this), [](void* self) { static_cast<Drain*>(self)->Leave(); });
}

void Drain::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

void Drain::Close() {
  std::lock_guard lock(mu_);
  closed_.store(true, std::memory_order_release);
}

bool Drain::Closed() const { return closed_.load(std::memory_order_acquire); }

bool Drain::WaitIdle(Context::Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return inside_ == 0; });
}

void Drain::Cancel() { cancel_->Cancel(); }

std::size_t Drain::Inside() const {
  std::lock_guard lock(mu_);
  return inside_;
}

}  // namespace quillmoor
