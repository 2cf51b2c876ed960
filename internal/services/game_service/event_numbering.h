// Numbers the events that changes have committed unnumbered (see game_events_repo.h), on a
// thread of its own: told of a game right after a change's commit, it numbers and notifies that
// game's waiting events in a transaction of its own, together with those of every game it was
// told of meanwhile, so a busy game's events are numbered many to one commit. Every
// sweep it also looks for games whose events wait without anyone having told it (written by a
// process that stopped before numbering them, or by hand). Any number of server processes may
// each run one on the same database.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/throttled_log.h"
#include "internal/repos/game_events_repo/game_events_repo.h"

namespace quillmoor::game_service {

struct EventNumberingOptions {
  std::chrono::nanoseconds sweep = std::chrono::seconds(1);     // how often waiting events are looked for
  std::int64_t batch = 5000;                                    // events at most in one numbering
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // of one numbering or sweep
};

class EventNumbering final : public repos::IEventNumbering {
 public:
  // pool must outlive this. The thread starts here.
  explicit EventNumbering(pg::Pool& pool, EventNumberingOptions options = {});
  ~EventNumbering() override;  // Stop()
  EventNumbering(const EventNumbering&) = delete;
  EventNumbering& operator=(const EventNumbering&) = delete;

  void Pending(std::int64_t game_id) override EXCLUDES(mu_);
  // Numbers every event waiting now, of every game, before it returns.
  Result<void> Flush(const Context& ctx);
  // Numbers what it was told of (within one timeout), then ends the thread; idempotent. Events
  // told of later wait for another process's sweep.
  void Stop() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);
  // Numbers games' waiting events, a batch at a time, until none is left.
  Result<void> Number(const Context& ctx, const std::vector<std::int64_t>& games);

  pg::Pool& pool_;
  const EventNumberingOptions options_;
  log::Throttled faults_{"events: unable to number game events"};
  Mutex mu_;
  CondVar wake_;
  std::set<std::int64_t> told_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace quillmoor::game_service
