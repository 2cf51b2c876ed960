/*
 * Counts the calls inside under mu_: Enter raises the count, a dropped pass lowers it, and
 * WaitIdle waits for zero.
 */
#include "internal/platform/drain.h"

namespace quillmoor {

// cancel_ is declared before ctx_, so it already exists when WithCancel fills it in.
Drain::Drain() : ctx_(Context().WithCancel(&cancel_)) {}

std::shared_ptr<void> Drain::Enter() {
  {
    // Test and count share one lock with Close, so once Close returns inside_ can only fall.
    MutexLock lock(&mu_);
    if (closed_.load(std::memory_order_relaxed)) return nullptr;
    ++inside_;
  }
  // A pass is an empty object whose deleter leaves the drain.
  return std::shared_ptr<void>(static_cast<void*>(this), [](void* self) { static_cast<Drain*>(self)->Leave(); });
}

void Drain::Leave() {
  MutexLock lock(&mu_);
  if (--inside_ == 0) idle_.NotifyAll();
}

void Drain::Close() {
  MutexLock lock(&mu_);
  closed_.store(true, std::memory_order_release);
}

bool Drain::Closed() const { return closed_.load(std::memory_order_acquire); }

bool Drain::WaitIdle(Context::Clock::time_point deadline) {
  MutexLock lock(&mu_);
  while (inside_ != 0) {
    // The last call may leave just as time runs out, so the count decides.
    if (!idle_.WaitUntil(&mu_, deadline)) return inside_ == 0;
  }
  return true;
}

void Drain::Cancel() { cancel_->Cancel(); }

std::size_t Drain::Inside() const {
  MutexLock lock(&mu_);
  return inside_;
}

}  // namespace quillmoor
