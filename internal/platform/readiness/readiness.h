// Whether the process can serve calls now: every dependency it needs (the database, the object
// store) answers a cheap probe within a short bound, and the process is not stopping.
//
//   Current() ─► fresh cached state? ─► it
//            └► else one check for every caller waiting: all probes at once, each given the
//               bound; a probe without an answer by then counts as down (and is not asked again
//               until it has answered) ─► cached for `cache`
//
// So probes under load cost little: however many callers ask, each dependency is asked at most
// once per `cache`. Drain() makes the state not ready for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::readiness {

// One dependency's probe: success when it answered as it should. It should honour the
// context's deadline; one that does not is waited for only until the bound anyway.
class IProbe {
 public:
  virtual ~IProbe() = default;
  virtual Result<void> Check(const Context& ctx) = 0;
};

struct Dependency {
  std::string name;  // as it appears in the reason: "database", "object store"
  IProbe* probe;
};

struct State {
  bool ready = false;
  // Why not ready, for operators: the dependencies that failed ("database: no answer within
  // 1s", "object store: failed") or "draining"; never a probe's error text, which may name hosts
  // or users. Empty when ready.
  std::string reason;
  bool operator==(const State&) const = default;
};

struct Options {
  std::chrono::nanoseconds bound = std::chrono::seconds(1);
  std::chrono::nanoseconds cache = std::chrono::milliseconds(500);
  // The clock of the cache (tests give their own); steady_clock when empty.
  std::function<Context::Clock::time_point()> now = {};
};

class Readiness {
 public:
  explicit Readiness(std::vector<Dependency> dependencies, Options options = {});
  // Waits for the probes still running, which their deadlines end.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // done gets the state: at once (on this thread) when the cache is fresh or the process is
  // draining, else on the thread that finishes the check, within about the bound. For callers
  // that must not block, such as an I/O thread.
  void Current(std::function<void(const State&)> done);
  // The same, waiting for it.
  State Current();

  // From now on not ready: the process is stopping. Callers waiting for a check get that at
  // once, on this thread.
  void Drain();

 private:
  struct Round;
  Context::Clock::time_point Now() const;
  void Check();  // one check of every dependency; runs on a thread of its own
  void Probe(std::size_t i, std::shared_ptr<Round> round);

  std::vector<Dependency> dependencies_;
  Options options_;

  std::mutex mu_;
  std::condition_variable threads_done_;
  bool draining_ = false;
  bool have_state_ = false;
  State state_;
  Context::Clock::time_point checked_at_{};
  bool checking_ = false;
  std::vector<std::function<void(const State&)>> waiting_;
  std::vector<bool> probing_;  // per dependency: a probe of it is still running
  std::size_t threads_ = 0;    // checks and probes running
};

// Asks the readiness every `every` on a thread of its own and tells `changed` the state the first
// time and whenever it changes, for listeners that cannot ask on each request (gRPC's health
// service, the log).
class Follower {
 public:
  Follower(Readiness& readiness, std::chrono::nanoseconds every, std::function<void(const State&)> changed);
  ~Follower();  // stops asking; returns once the thread is gone
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quillmoor::readiness
