// The call context handed first to every store and service call: a deadline, cancellation
// and call values (the claims, the metadata). Contexts are immutable and cheap to copy; a
// derived context sees its parents' deadline, cancellation and values.
//
// A wait that must end with its context registers a callback with OnCancel (cancellation is
// signalled, never polled) and uses Deadline() as the timeout of the wait itself:
//
//   CancelRegistration wake = ctx.OnCancel([&] { WakeTheWaiter(); });
//   Wait(until ctx.Deadline());  then  if (auto live = ctx.Err(); !live) ...
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/errors.h"

namespace quillmoor {

// The texts callers see when a call ends early.
inline const Error ErrCanceled = Error::New("context canceled", Code::kCancelled);
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded", Code::kDeadlineExceeded);

class CancelSource;

// Keeps a callback registered with Context::OnCancel; destroying it unregisters the callback,
// and once the destructor returns the callback is not running and will not run. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_.clear();
  }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  void Reset();

 private:
  friend class Context;
  std::vector<std::pair<std::shared_ptr<CancelSource>, std::uint64_t>> entries_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled, no values.
  Context() = default;

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that ends when source->Cancel() is called.
  Context WithCancel(std::shared_ptr<CancelSource>* source) const;
  // A child that ends when probe() answers true. A probe is only asked, never heard: OnCancel
  // callbacks do not run for it, so prefer WithCancel wherever the end can be signalled.
  Context WithCancelProbe(std::function<bool()> probe) const;
  Context WithValue(std::string key, std::any value) const;
  // A child that keeps this context's values but none of its deadlines and cancellations, for
  // work that must run to its end even when the caller has gone (undoing a half-done change).
  Context WithoutCancel() const;

  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const { return !Err().has_value(); }
  // Success while the context is live; ErrCanceled or ErrDeadlineExceeded once it is not.
  Result<void> Err() const;
  // True when some CancelSource above this context can end it (OnCancel can fire).
  bool Cancellable() const;

  // Runs fn on the thread that calls CancelSource::Cancel when a source above this context is
  // cancelled (once per source, should several above it be); at once, on this thread, when one
  // already is. fn must be short and must not block (wake a waiter, write an eventfd), so that
  // running it twice does no harm. Deadlines do not run it.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  // The nearest value stored under key, if it holds a T.
  template <typename T>
  const T* Value(std::string_view key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::any* FindValue(std::string_view key) const;

  std::shared_ptr<const Node> node_;
};

// The cancel switch of a context made by WithCancel. Cancel() may be called from any thread,
// any number of times; the first call runs the registered callbacks.
class CancelSource {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class Context;
  friend class CancelRegistration;
  // Adds fn and returns its id, or 0 (fn not kept) when already cancelled.
  std::uint64_t Register(std::function<void()>& fn);
  void Unregister(std::uint64_t id);

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable ran_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;  // the callback Cancel() is running now
  std::thread::id runner_;
};

}  // namespace quillmoor
