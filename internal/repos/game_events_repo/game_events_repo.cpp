#include "internal/repos/game_events_repo/game_events_repo.h"

#include "internal/platform/text.h"

namespace quillmoor::repos {
namespace {

// A change's event takes no lock of its game: it waits, unnumbered, for the numbering.
constexpr pg::Statement kPublish{
    "game_events_publish_pending",
    "INSERT INTO game_events_pending (game_id, team_id, payload) VALUES ($1::bigint, $2::bigint, $3::text)"};

// A numbering's first statement: the counters of its games, made or locked in id order (the
// order every numbering takes them in, so two never deadlock). Held until this commit, they
// make a game's numberings run one after the other, each seeing what the one before numbered.
constexpr pg::Statement kLockCounters{
    "game_events_lock_counters",
    "INSERT INTO game_event_counters AS c (game_id, seq) SELECT g, 0 FROM unnest($1::bigint[]) AS g ORDER BY g"
    " ON CONFLICT (game_id) DO UPDATE SET seq = c.seq"};
// Its second and last, with its COMMIT: the waiting events out, numbered on from each counter
// in the order they were written, stored, counted, and notified in seq order (a NOTIFY of
// this transaction goes out when, and only if, it commits).
constexpr pg::Statement kNumber{
    "game_events_number",
    "WITH taken AS (DELETE FROM game_events_pending p USING (SELECT game_id, id FROM game_events_pending"
    " WHERE game_id = ANY($1::bigint[]) ORDER BY game_id, id LIMIT $2::bigint) m"
    " WHERE p.game_id = m.game_id AND p.id = m.id RETURNING p.game_id, p.id, p.team_id, p.payload, p.created_at),"
    " numbered AS (SELECT t.game_id, c.seq + row_number() OVER (PARTITION BY t.game_id ORDER BY t.id) AS seq,"
    " t.team_id, t.payload, t.created_at FROM taken t JOIN game_event_counters c ON c.game_id = t.game_id),"
    " stored AS (INSERT INTO game_events (game_id, seq, team_id, payload, created_at)"
    " SELECT game_id, seq, team_id, '{\"id\":' || seq || payload, created_at FROM numbered"
    " RETURNING game_id, seq, payload),"
    " counted AS (UPDATE game_event_counters c SET seq = m.top FROM (SELECT game_id, max(seq) AS top FROM numbered"
    " GROUP BY game_id) m WHERE c.game_id = m.game_id)"
    " SELECT count(*) FROM (SELECT pg_notify($3::text || game_id, payload)"
    " FROM (SELECT game_id, seq, payload FROM stored ORDER BY game_id, seq) o) n"};
constexpr pg::Statement kPendingGames{
    "game_events_pending_games", "SELECT DISTINCT game_id FROM game_events_pending ORDER BY game_id LIMIT $1::bigint"};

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

Result<void> GameEventsRepo::Publish(const Context& ctx, const GameEvent& event) {
  Result<pg::Rows> stored = db_.QueryLast(ctx, kPublish, event.GameId(), event.TeamId(), event.Tail());
  if (!stored) return Fail(stored.error());
  if (numbering_ != nullptr) numbering_->Pending(event.GameId());  // committed: number it
  return {};
}

Result<std::int64_t> GameEventsRepo::NumberPending(const Context& ctx, const std::vector<std::int64_t>& games,
                                                   std::int64_t limit) {
  if (Result<std::int64_t> locked = db_.Exec(ctx, kLockCounters, games); !locked) return Fail(locked.error());
  Result<pg::Rows> rows = db_.QueryLast(ctx, kNumber, games, limit, kGameEventChannelPrefix);
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail("the numbering returned no count");
  return (*rows)[0].Get<std::int64_t>(0);
}

Result<std::vector<std::int64_t>> GameEventsRepo::PendingGames(const Context& ctx, std::int64_t limit) {
  Result<pg::Rows> rows = db_.Query(ctx, kPendingGames, limit);
  if (!rows) return Fail(rows.error());
  std::vector<std::int64_t> games;
  for (const pg::Row& row : *rows) {
    Result<std::int64_t> game = row.Get<std::int64_t>(0);
    if (!game) return Fail(game.error());
    games.push_back(*game);
  }
  return games;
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
