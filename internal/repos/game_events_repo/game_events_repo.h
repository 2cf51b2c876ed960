// The events of each game: what changed, numbered per game, for the pages that follow a game
// live. An event is written by the transaction of the change it tells of, as its last statement,
// unnumbered (game_events_pending); right after that commit a numbering (IEventNumbering) gives
// it the game's next seq in game_events and sends it with NOTIFY on the game's channel, in a
// transaction of its own that numbers every event waiting for the games it is given. So an
// event is seen if and only if its change committed; a game's events are numbered without gaps,
// a team's in the order of its changes, and they are heard in seq order. No change's commit
// waits on its game's counter or on the database's one notification lock.
//
//   channel  "game_events_" + the game id in decimal
//   payload  {"id":<seq>,"kind":"move","game":12,"team":34,"action":56,"evidence":2}
//            the same text as the row's payload column; team_id is the "team" member or NULL
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"

namespace quillmoor::repos {

// The kinds of events and the members each adds after "id", "kind", "game" and "team".
inline constexpr std::string_view kEventMove = "move";                     // team, action, evidence (count)
inline constexpr std::string_view kEventUndo = "undo";                     // team, action (the removed one)
inline constexpr std::string_view kEventEvidenceGiven = "evidence_given";  // team, count, applications (ids)
inline constexpr std::string_view kEventAnswers = "answers";               // team, count
inline constexpr std::string_view kEventScore = "score";                   // team, question, score (or null)
inline constexpr std::string_view kEventGameState = "game_state";          // status; no team
inline constexpr std::string_view kEventTeamAdded = "team_added";          // team
inline constexpr std::string_view kEventTeamRemoved = "team_removed";      // team

// The channel a game's events are sent on: the prefix, then the game id in decimal.
inline constexpr std::string_view kGameEventChannelPrefix = "game_events_";
std::string GameEventChannel(std::int64_t game_id);

// One event, built member by member in the order the payload shows them.
class GameEvent {
 public:
  GameEvent(std::string_view kind, std::int64_t game_id, std::optional<std::int64_t> team_id = std::nullopt);

  GameEvent& Add(std::string_view name, std::int64_t value);
  // A text member; one whose JSON form would be longer than kMaxTextMember bytes is left out,
  // so that no change can fail on the size limit of a notification.
  GameEvent& Add(std::string_view name, std::string_view text);
  // null when absent.
  GameEvent& Add(std::string_view name, std::optional<std::int32_t> value);
  GameEvent& Add(std::string_view name, const std::vector<std::int64_t>& values);

  std::int64_t GameId() const { return game_id_; }
  std::optional<std::int64_t> TeamId() const { return team_id_; }
  // The payload after its "id" member: `,"kind":"move","game":12,...}`.
  std::string Tail() const { return members_ + "}"; }

  static constexpr std::size_t kMaxTextMember = 1024;

 private:
  std::int64_t game_id_;
  std::optional<std::int64_t> team_id_;
  std::string members_;
};

// Told of each game whose change has just committed an event, to number it (and the others
// waiting) soon. Must not block: called right after the commit, on the caller's thread.
class IEventNumbering {
 public:
  virtual ~IEventNumbering() = default;
  virtual void Pending(std::int64_t game_id) = 0;
};

// The advisory lock a prune holds while it runs.
inline constexpr std::int64_t kPruneLockKey = 0x516d45767450726e;  // "QmEvtPrn"

struct PrunedEvents {
  std::int64_t events = 0;    // rows older than the retention
  std::int64_t counters = 0;  // counters of games that no longer exist
};

class IGameEventsRepo {
 public:
  virtual ~IGameEventsRepo() = default;
  // Stores the event unnumbered: one statement, the last of the change's transaction, which
  // commits with it in the same round trip (pg::Executor::QueryLast); then tells the numbering.
  // Nothing may run on the transaction after it.
  virtual Result<void> Publish(const Context& ctx, const GameEvent& event) = 0;
  // On a transaction of its own (nothing before, nothing after: it commits): numbers at most
  // limit of the events waiting for games, oldest first within each game, and notifies them in
  // seq order. The games' counters are locked in id order, so numberings never deadlock.
  // Returns how many it numbered (limit: there may be more).
  virtual Result<std::int64_t> NumberPending(const Context& ctx, const std::vector<std::int64_t>& games,
                                             std::int64_t limit) = 0;
  // The games with events waiting for a number (at most limit of them).
  virtual Result<std::vector<std::int64_t>> PendingGames(const Context& ctx, std::int64_t limit) = 0;
  // Removes the events older than retention and the counters of deleted games, in batches that
  // commit one by one (what a failure or a deadline interrupts stays removed). One process at a
  // time does it; another one that calls meanwhile removes nothing (both zero).
  virtual Result<PrunedEvents> Prune(const Context& ctx, std::chrono::microseconds retention) = 0;
};

// Runs on the pool (Prune, PendingGames) or on a transaction (Publish on a change's, see
// GameChanges and ITeamsRepo::WithTeamLock; NumberPending on one of its own). numbering may be
// null: then the events a change writes wait for a sweep (see EventNumbering).
class GameEventsRepo final : public IGameEventsRepo {
 public:
  explicit GameEventsRepo(pg::Executor& db, IEventNumbering* numbering = nullptr) : db_(db), numbering_(numbering) {}

  Result<void> Publish(const Context& ctx, const GameEvent& event) override;
  Result<std::int64_t> NumberPending(const Context& ctx, const std::vector<std::int64_t>& games,
                                     std::int64_t limit) override;
  Result<std::vector<std::int64_t>> PendingGames(const Context& ctx, std::int64_t limit) override;
  Result<PrunedEvents> Prune(const Context& ctx, std::chrono::microseconds retention) override;

 private:
  pg::Executor& db_;
  IEventNumbering* numbering_;
};

}  // namespace quillmoor::repos
