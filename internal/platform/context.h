// The call context handed first to every store and service call: a deadline, cancellation
// and call values (the claims, the metadata). Contexts are immutable and cheap to copy; a
// derived context sees its parents' deadline, cancellation and values.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor {

// The texts callers see when a call ends early.
inline const Error ErrCanceled = Error::New("context canceled", Code::kCancelled);
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded", Code::kDeadlineExceeded);

class CancelSource;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled, no values.
  Context() = default;

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that ends when source->Cancel() is called.
  Context WithCancel(std::shared_ptr<CancelSource>* source) const;
  // A child that ends when probe() answers true (for example a transport's "peer went away").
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

class CancelSource {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace quillmoor
