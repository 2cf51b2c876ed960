#include "internal/repos/game_events_repo/game_events_repo.h"

#include "internal/platform/text.h"

namespace quillmoor::repos {
namespace {

// The counter is taken first and last: its row lock, held from here to the commit, makes the
// game's events commit in seq order. Event row and notification go in the same statement.
constexpr pg::Statement kPublish{
    "game_events_publish",
    "WITH counter AS ("
    "INSERT INTO game_event_counters AS c (game_id, seq) VALUES ($1::bigint, 1)"
    " ON CONFLICT (game_id) DO UPDATE SET seq = c.seq + 1 RETURNING c.seq),"
    " event AS (INSERT INTO game_events (game_id, seq, team_id, payload)"
    " SELECT $1::bigint, seq, $2::bigint, '{\"id\":' || seq || $3::text FROM counter RETURNING seq, payload)"
    " SELECT seq, pg_notify($4::text, payload) FROM event"};

// The prune's lock is taken for its statement only: the process that gets it prunes, the others
// skip, so that prunes never meet (nor deadlock on the rows they would both delete).
// A batch at a time, each committed by itself, so that a backlog is worked off in steps that
// a deadline or a stop cannot undo.
constexpr std::int64_t kPruneBatch = 10000;
constexpr pg::Statement kPrune{
    "game_events_prune",
    "WITH turn AS (SELECT pg_try_advisory_xact_lock($2::bigint) AS mine),"
    " old AS (DELETE FROM game_events WHERE (SELECT mine FROM turn) AND (game_id, seq) IN"
    " (SELECT game_id, seq FROM game_events WHERE created_at < now() - $1::bigint * interval '1 microsecond'"
    " ORDER BY created_at LIMIT $3::bigint) RETURNING 1),"
    " gone AS (DELETE FROM game_event_counters c WHERE (SELECT mine FROM turn)"
    " AND NOT EXISTS (SELECT 1 FROM games g WHERE g.id = c.game_id) RETURNING 1)"
    " SELECT (SELECT count(*) FROM old), (SELECT count(*) FROM gone)"};

std::string JsonText(std::string_view text) {
  // Invalid UTF-8 is replaced rather than refused: an event never fails its change.
  std::string out;
  AppendJsonString(out, ToValidUtf8(text));
  return out;
}

}  // namespace

std::string GameEventChannel(std::int64_t game_id) {
  return std::string(kGameEventChannelPrefix) + std::to_string(game_id);
}

GameEvent::GameEvent(std::string_view kind, std::int64_t game_id, std::optional<std::int64_t> team_id)
    : game_id_(game_id), team_id_(team_id) {
  members_ = ",\"kind\":" + JsonText(kind) + ",\"game\":" + std::to_string(game_id);
  if (team_id) members_ += ",\"team\":" + std::to_string(*team_id);
}

GameEvent& GameEvent::Add(std::string_view name, std::int64_t value) {
  members_ += "," + JsonText(name) + ":" + std::to_string(value);
  return *this;
}

GameEvent& GameEvent::Add(std::string_view name, std::string_view text) {
  std::string json = JsonText(text);
  if (json.size() <= kMaxTextMember) members_ += "," + JsonText(name) + ":" + json;
  return *this;
}

GameEvent& GameEvent::Add(std::string_view name, std::optional<std::int32_t> value) {
  members_ += "," + JsonText(name) + ":" + (value ? std::to_string(*value) : std::string("null"));
  return *this;
}

GameEvent& GameEvent::Add(std::string_view name, const std::vector<std::int64_t>& values) {
  members_ += "," + JsonText(name) + ":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) members_ += ",";
    members_ += std::to_string(values[i]);
  }
  members_ += "]";
  return *this;
}

Result<std::int64_t> GameEventsRepo::Publish(const Context& ctx, const GameEvent& event) {
  // With the COMMIT in the same round trip: the counter is held for the commit alone.
  Result<pg::Rows> rows =
      db_.QueryLast(ctx, kPublish, event.GameId(), event.TeamId(), event.Tail(), GameEventChannel(event.GameId()));
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail("the event was not stored");
  return (*rows)[0].Get<std::int64_t>(0);
}

Result<PrunedEvents> GameEventsRepo::Prune(const Context& ctx, std::chrono::microseconds retention) {
  PrunedEvents pruned;
  std::int64_t events = kPruneBatch;
  while (events == kPruneBatch) {
    Result<pg::Row> row =
        db_.QueryRow(ctx, kPrune, static_cast<std::int64_t>(retention.count()), kPruneLockKey, kPruneBatch);
    if (!row) return Fail(row.error());
    std::int64_t counters = 0;
    if (auto s = row->Scan(events, counters); !s) return Fail(s.error());
    pruned.events += events;
    pruned.counters += counters;
  }
  return pruned;
}

}  // namespace quillmoor::repos
