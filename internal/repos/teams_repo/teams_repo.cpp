#include "internal/repos/teams_repo/teams_repo.h"

namespace quillmoor::repos {
namespace {

constexpr pg::Statement kAdd{
    "teams_add", "INSERT INTO teams (name, creator_id, game_id, password) VALUES ($1, $2, $3, $4) RETURNING id"};
// The columns of a team in a game's list (ListColumns); a single team adds game_id (Columns).
constexpr pg::SqlText kTeamColumns = "id, name, status, password";
constexpr pg::Statement kGetByID{"teams_get_by_id",
                                 pg::Joined<"SELECT " + kTeamColumns + ", game_id FROM teams WHERE id = $1">};
// Whether the game is there, the team, its game beside it (nulls when gone); the marked form adds
// the moves' mark. kGameAt: the game's first column.
constexpr pg::SqlText kTeamInGame = "SELECT game.id IS NOT NULL, * FROM (SELECT " + kTeamColumns +
                                    ", game_id FROM teams WHERE id = $1) team"
                                    " LEFT JOIN LATERAL (" +
                                    kGameSelect + " WHERE games.id = team.game_id) game ON true";
constexpr int kGameAt = 1 + 5;
constexpr int kMarkAt = kGameAt + 9;
constexpr pg::Statement kGetInGame{"teams_get_in_game", pg::Joined<kTeamInGame>};
constexpr pg::Statement kGetInGameMarked{
    "teams_get_in_game_marked",
    pg::Joined<kTeamInGame + ", LATERAL (" + kMovesMarkSelect + " WHERE t.id = team.id) mark">};
constexpr pg::Statement kByGame{
    "teams_by_game",
    pg::Joined<"SELECT " + kTeamColumns + " FROM teams WHERE game_id = $1 ORDER BY created_at DESC LIMIT $2">};
constexpr pg::Statement kUpdate{"teams_update", "UPDATE teams SET name = $1 WHERE id = $2"};
constexpr pg::Statement kDelete{"teams_delete", "DELETE FROM teams WHERE id = $1"};
// NO KEY: the lock conflicts with itself, renames and deletion, but not with the key-share
// locks that inserts of moves and evidence take on the team.
constexpr pg::Statement kLock{
    "teams_lock", pg::Joined<"SELECT " + kTeamColumns + ", game_id FROM teams WHERE id = $1 FOR NO KEY UPDATE">};

// NO KEY: the lock conflicts with itself and with changes of the game, but not with the
// key-share locks that inserting a team takes. The count is a statement of its own, so that its
// snapshot, taken after the lock, sees the teams of whoever held the lock before.
constexpr pg::Statement kLockGame{"teams_lock_game", "SELECT id FROM games WHERE id = $1 FOR NO KEY UPDATE"};
constexpr pg::Statement kCountByGame{"teams_count_by_game", "SELECT count(*) FROM teams WHERE game_id = $1"};

// Bound by position: the order must follow kTeamColumns.
auto ListColumns(Team& t) { return std::tie(t.ID, t.Name, t.Status, t.Password); }
// GameId comes last because the single-team statements append game_id after kTeamColumns.
auto Columns(Team& t) { return std::tuple_cat(ListColumns(t), std::tie(t.GameId)); }

// The count is of rows matched by the WHERE clause, so renaming a team to the name it already has
// still counts 1 and succeeds.
Result<void> NeedRow(const Result<std::int64_t>& n) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrTeamNotFound);
  return {};
}

Result<Team> ReadTeam(const Result<pg::Row>& row) {
  // Only the absence of a row becomes ErrTeamNotFound; other database errors pass through
  // unchanged.
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrTeamNotFound : row.error());
  Team t;
  if (auto s = row->Scan(Columns(t)); !s) return Fail(s.error());
  return t;
}

}  // namespace

Result<std::int64_t> TeamsRepo::AddTeam(const Context& ctx, std::int64_t creator_id, std::int64_t game_id,
                                        const std::string& name, const std::string& password) {
  Result<pg::Row> row = db_.QueryRow(ctx, kAdd, name, creator_id, game_id, password);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<Team> TeamsRepo::GetTeamByID(const Context& ctx, std::int64_t id) {
  return ReadTeam(db_.QueryRow(ctx, kGetByID, id));
}

Result<TeamInGame> TeamsRepo::GetTeamInGame(const Context& ctx, std::int64_t id, bool with_mark) {
  Result<pg::Row> row = db_.QueryRow(ctx, with_mark ? kGetInGameMarked : kGetInGame, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrTeamNotFound : row.error());
  TeamInGame in;
  bool found = false;
  if (auto s = row->ScanAt(0, std::tuple_cat(std::tie(found), Columns(in.team))); !s) return Fail(s.error());
  if (found) {
    if (auto s = row->ScanAt(kGameAt, GameSelectColumns(in.game.emplace())); !s) return Fail(s.error());
  }
  if (with_mark) {
    if (auto s = row->ScanAt(kMarkAt, std::tie(in.mark.LastID, in.mark.Count)); !s) return Fail(s.error());
  }
  return in;
}

Result<std::vector<Team>> TeamsRepo::GetTeamsByGameID(const Context& ctx, std::int64_t game_id, std::int64_t limit) {
  Result<pg::Rows> rows = db_.Query(ctx, kByGame, game_id, limit);
  if (!rows) return Fail(rows.error());
  return pg::ScanAll<Team>(*rows, ListColumns);
}

Result<void> TeamsRepo::UpdateTeam(const Context& ctx, std::int64_t team_id, const std::string& name) {
  // The statement takes the name as $1 and the id as $2, the reverse of this method's parameters.
  return NeedRow(db_.Exec(ctx, kUpdate, name, team_id));
}

Result<void> TeamsRepo::DeleteTeam(const Context& ctx, std::int64_t team_id) {
  return NeedRow(db_.Exec(ctx, kDelete, team_id));
}

Result<std::int64_t> TeamsRepo::LockGameAndCountTeams(const Context& ctx, std::int64_t game_id) {
  if (Result<std::int64_t> locked = db_.Exec(ctx, kLockGame, game_id); !locked) return Fail(locked.error());
  Result<pg::Row> row = db_.QueryRow(ctx, kCountByGame, game_id);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<void> TeamsRepo::WithTeamLock(const Context& ctx, std::int64_t team_id, const TeamLockFn& fn) {
  auto locked = [&](pg::Executor& tx) -> Result<void> {
    Result<Team> team = ReadTeam(tx.QueryRow(ctx, kLock, team_id));
    if (!team) return Fail(team.error());
    ActionsRepo actions(tx);
    ApplicationsRepo applications(tx);
    GameEventsRepo events(tx, numbering_);
    TeamLock lock{*team, actions, applications, events};
    return fn(lock);
  };
  if (pool_ == nullptr) return locked(db_);
  return pool_->InTx(ctx, [&](pg::Tx& tx) { return locked(tx); });
}

}  // namespace quillmoor::repos
