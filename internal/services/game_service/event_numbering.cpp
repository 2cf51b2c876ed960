/*
 * A background thread numbers game events that were committed without a number. Pending adds a
 * game id to told_ and wakes the thread; Loop empties that set under mu_, releases the lock and
 * hands the games to Number, which works in batches, one transaction each. A periodic sweep puts
 * the games found by PendingGames into the same set. Flush does the work on the caller's thread
 * until no game is left waiting, and Stop lets the loop make one last pass.
 */
#include "internal/services/game_service/event_numbering.h"

namespace quillmoor::game_service {

using Clock = std::chrono::steady_clock;

EventNumbering::EventNumbering(pg::Pool& pool, EventNumberingOptions options)
    : pool_(pool), options_(options), thread_([this] { Loop(); }) {}

EventNumbering::~EventNumbering() { Stop(); }

void EventNumbering::Pending(std::int64_t game_id) {
  MutexLock lock(&mu_);
  if (stopping_) return;
  const bool was_idle = told_.empty();
  told_.insert(game_id);
  if (was_idle) wake_.NotifyOne();  // otherwise the thread is numbering and looks again after
}

Result<void> EventNumbering::Flush(const Context& ctx) {
  while (true) {
    Result<std::vector<std::int64_t>> games = repos::GameEventsRepo(pool_).PendingGames(ctx, options_.batch);
    if (!games) return Fail(games.error());
    if (games->empty()) return {};
    if (Result<void> done = Number(ctx, *games); !done) return done;
  }
}

void EventNumbering::Stop() {
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

Result<void> EventNumbering::Number(const Context& ctx, const std::vector<std::int64_t>& games) {
  while (true) {
    Result<std::int64_t> numbered = 0;
    Result<void> committed = pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<void> {
      numbered = repos::GameEventsRepo(tx).NumberPending(ctx, games, options_.batch);
      if (!numbered) return Fail(numbered.error());
      return {};
    });
    if (!committed) return committed;
    // A full batch may have left more behind, so only a short one ends the loop: with a batch of
    // 5000 and 12000 events waiting, the transactions number 5000, 5000 and 2000.
    if (*numbered < options_.batch) return {};
  }
}

void EventNumbering::Loop() {
  // The first sweep at once: what a stopped process left is numbered as soon as this one runs.
  Clock::time_point next_sweep = Clock::now();
  MutexLock lock(&mu_);
  while (true) {
    if (told_.empty() && !stopping_) wake_.WaitUntil(&mu_, next_sweep);
    // Read once per pass, so a stop that arrives while the lock is released still gets another
    // pass for the games told of before it.
    const bool last = stopping_;
    if (Clock::now() >= next_sweep && !last) {
      lock.Unlock();
      Result<std::vector<std::int64_t>> waiting =
          repos::GameEventsRepo(pool_).PendingGames(Context().WithTimeout(options_.timeout), options_.batch);
      if (!waiting) faults_.Print(waiting.error().Text());
      lock.Lock();
      if (waiting) told_.insert(waiting->begin(), waiting->end());
      next_sweep = Clock::now() + options_.sweep;
    }
    std::vector<std::int64_t> games(told_.begin(), told_.end());
    told_.clear();
    if (!games.empty()) {
      lock.Unlock();
      Result<void> done = Number(Context().WithTimeout(options_.timeout), games);
      if (!done) faults_.Print(done.error().Text());
      lock.Lock();
      if (!done && !last) {
        // Kept for the next try, a sweep's time from now, or sooner for a game told of meanwhile.
        told_.insert(games.begin(), games.end());
        wake_.WaitUntil(&mu_, Clock::now() + options_.sweep);
      }
    }
    if (last) return;
  }
}

}  // namespace quillmoor::game_service
