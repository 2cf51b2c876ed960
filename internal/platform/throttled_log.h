// A log line for a failure that clients can repeat at will (a request that made a thread throw,
// say): written at most once per interval, so that no client can flood the log; the next line
// written tells how many were left out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/log.h"

namespace quillmoor::log {

class Throttled {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttled(std::string what, Clock::duration every = std::chrono::minutes(1))
      : what_(std::move(what)), every_(every.count()) {}

  // Writes "<what>: <detail>" unless a line was written less than an interval ago. Never throws:
  // it runs in catch blocks, also when memory has run out.
  void Print(std::string_view detail) noexcept {
    Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep next = next_.load(std::memory_order_relaxed);
    if (now < next || !next_.compare_exchange_strong(next, now + every_, std::memory_order_relaxed)) {
      left_out_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::uint64_t left_out = left_out_.exchange(0, std::memory_order_relaxed);
    try {
      std::string line = what_ + ": " + std::string(detail);
      if (left_out > 0) line += " (and " + std::to_string(left_out) + " more since the last such line)";
      log::Print(line);
    } catch (...) {
      // No memory even for the line: nothing more to do.
    }
  }

 private:
  const std::string what_;
  const Clock::rep every_;
  std::atomic<Clock::rep> next_{0};
  std::atomic<std::uint64_t> left_out_{0};
};

}  // namespace quillmoor::log
