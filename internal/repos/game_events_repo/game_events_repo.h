// The events of each game: what changed, numbered per game in commit order, for the pages that
// follow a game live. An event is written by the transaction of the change it tells of, as its
// last statement, and goes out with NOTIFY on the game's channel when that transaction commits:
// an event is seen if and only if its change committed.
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

// The advisory lock a prune holds while it runs.
inline constexpr std::int64_t kPruneLockKey = 0x516d45767450726e;  // "QmEvtPrn"

struct PrunedEvents {
  std::int64_t events = 0;    // rows older than the retention
  std::int64_t counters = 0;  // counters of games that no longer exist
};

class IGameEventsRepo {
 public:
  virtual ~IGameEventsRepo() = default;
  // Numbers the event (the game's next seq), stores it and queues its notification: one
  // statement, the last of the change's transaction, which commits with it in the same round
  // trip (pg::Executor::QueryLast): the game's counter is held for the commit alone. Nothing
  // may run on the transaction after it. Returns the seq.
  virtual Result<std::int64_t> Publish(const Context& ctx, const GameEvent& event) = 0;
  // Removes the events older than retention and the counters of deleted games, in batches that
  // commit one by one (what a failure or a deadline interrupts stays removed). One process at a
  // time does it; another one that calls meanwhile removes nothing (both zero).
  virtual Result<PrunedEvents> Prune(const Context& ctx, std::chrono::microseconds retention) = 0;
};

// Runs on the pool (Prune) or on the transaction of a change (Publish, see GameChanges and
// ITeamsRepo::WithTeamLock).
class GameEventsRepo final : public IGameEventsRepo {
 public:
  explicit GameEventsRepo(pg::Executor& db) : db_(db) {}

  Result<std::int64_t> Publish(const Context& ctx, const GameEvent& event) override;
  Result<PrunedEvents> Prune(const Context& ctx, std::chrono::microseconds retention) override;

 private:
  pg::Executor& db_;
};

}  // namespace quillmoor::repos
