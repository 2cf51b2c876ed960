// A bounded pool of threads of its own for password hashing. bcrypt at cost 10 costs tens of
// milliseconds of one core; running it on the callers' (handler) threads would let a burst of
// log-ins take every core. Here at most `threads` hashes run at once, on threads of the lowest
// scheduling class, so that other calls keep their share of the CPU. A caller still waits on its
// own thread: more log-ins in flight than the server has handler workers hold all of them.
//
//   caller ──Run(ctx, job)──► queue ──► pool thread runs job ──► result back to the caller
//             waits under ctx      (skipped when the caller has already gone)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::users_service {

struct HashPoolOptions {
  std::size_t threads = 0;  // 0: one per core
  int nice = 19;            // added to each pool thread's niceness, up to 19 (0 keeps the process's)
  // SCHED_IDLE: a pool thread gives its core up at once to any other thread that wakes; niceness
  // alone still delays the wake-ups of other calls (bench/users_service/rest.sh, six side-by-side
  // pairs: a move's p99 with 200 log-ins in flight 5.4x its value alone at niceness 19, 2.8x
  // under SCHED_IDLE).
  bool idle = true;
};

class HashPool {
 public:
  explicit HashPool(HashPoolOptions options = {});
  // Lets the threads finish the job each is running and drops the queued ones. The pool must
  // outlive its callers: nobody may be waiting in Run by then.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  std::size_t Threads() const { return threads_.size(); }

  // Runs job on a pool thread and returns its result. The caller waits under ctx: once ctx ends
  // it stops waiting and gets ctx's error; a job that has not started by then is never run, one
  // that is running finishes and its result is dropped. job must not touch the caller's stack
  // after the caller may have gone: pass everything it needs by value.
  template <typename T>
  Result<T> Run(const Context& ctx, std::function<Result<T>()> job) {
    // A caller that has already gone queues nothing; an idle thread could otherwise finish the
    // job before the wait looks at ctx.
    if (auto live = ctx.Err(); !live) return Fail(live.error());
    auto slot = std::make_shared<Slot<T>>();
    auto ticket = Submit([slot, job = std::move(job)] { slot->value.emplace(job()); });
    if (auto waited = Wait(ctx, ticket); !waited) return Fail(waited.error());
    return std::move(*slot->value);
  }

 private:
  template <typename T>
  struct Slot {
    std::optional<Result<T>> value;
  };
  struct Ticket;

  std::shared_ptr<Ticket> Submit(std::function<void()> work);
  Result<void> Wait(const Context& ctx, const std::shared_ptr<Ticket>& ticket);
  void Loop(std::size_t index);

  int nice_;
  bool idle_;
  std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<std::shared_ptr<Ticket>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillmoor::users_service
