/*
 * Each operation on games sends one constant statement through the executor given at construction,
 * so it joins a caller's transaction when that executor is one. Reads fill Game records by tying
 * fields to the selected columns by position. Writes by id pass their row count through one shared
 * check, which turns zero into ErrGameNotFound. No statement tests the current status, so callers
 * decide which state changes are allowed.
 */
#include "internal/repos/games_repo/games_repo.h"

namespace quillmoor::repos {
namespace {

constexpr pg::Statement kAdd{
    "games_add", "INSERT INTO games (name, description, start_at, scenario_id) VALUES ($1, $2, $3, $4) RETURNING id"};
// With the version of the game's scenario, so that a caller that holds that version parsed
// need not read the story at all.
constexpr pg::Statement kGetByID{"games_get_by_id", pg::Joined<kGameSelect + " WHERE id = $1">};
// kGameColumns within a list's bounds: $1 rows, $2 characters of a description.
constexpr pg::Statement kList{
    "games_list",
    "SELECT id, name, left(description, $2), start_at, status FROM games ORDER BY created_at DESC LIMIT $1"};
constexpr pg::Statement kUpdate{
    "games_update",
    "UPDATE games SET name = $1, description = $2, start_at = $3, scenario_id = $4, updated_at = NOW() WHERE id = $5"};
// NOW() is the start time of the transaction in PostgreSQL, so started_at and updated_at get the
// same value, even after other work in that transaction.
constexpr pg::Statement kStart{"games_start",
                               "UPDATE games SET status = 'run', started_at = NOW(), updated_at = NOW() WHERE id = $1"};
constexpr pg::Statement kPause{"games_pause", "UPDATE games SET status = 'pause', updated_at = NOW() WHERE id = $1"};
constexpr pg::Statement kPlay{"games_play", "UPDATE games SET status = 'run', updated_at = NOW() WHERE id = $1"};
constexpr pg::Statement kFinish{
    "games_finish", "UPDATE games SET status = 'finish', ended_at = NOW(), updated_at = NOW() WHERE id = $1"};
// DEFAULT puts back what an insert that omits these columns, as kAdd does, leaves in them.
constexpr pg::Statement kReset{
    "games_reset",
    "UPDATE games SET status = 'draft', started_at = DEFAULT, ended_at = DEFAULT, updated_at = NOW() WHERE id = $1"};
constexpr pg::Statement kDelete{"games_delete", "DELETE FROM games WHERE id = $1"};

// The order must match the select list of kList, since values are assigned by position. Fields not
// tied here keep their initial values in a listed game, such as ScenarioId 0.
auto ListColumns(Game& g) { return std::tie(g.ID, g.Name, g.Description, g.StartAt, g.Status); }

// PostgreSQL counts the rows an UPDATE matches, not those whose values differ: pausing a paused
// game still gives 1 and succeeds, while an unknown id gives 0.
Result<void> NeedRow(const Result<std::int64_t>& n) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrGameNotFound);
  return {};
}

}  // namespace

Result<std::int64_t> GamesRepo::AddGame(const Context& ctx, const std::string& name, const std::string& description,
                                        std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) {
  Result<pg::Row> row = db_.QueryRow(ctx, kAdd, name, description, start_at, scenario_id);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<Game> GamesRepo::GetGameByID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = db_.QueryRow(ctx, kGetByID, id);
  // Only the absence of a row means the game is missing; other errors pass through unchanged, so a
  // database failure is not reported as ErrGameNotFound.
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrGameNotFound : row.error());
  Game g;
  if (auto s = row->Scan(GameSelectColumns(g)); !s) return Fail(s.error());
  return g;
}

Result<std::vector<Game>> GamesRepo::GetGames(const Context& ctx, const ListBounds& bounds) {
  // The bounds go to LIMIT and left() as they are: Rows 20 and DescriptionChars 100 give at most
  // 20 games with up to 100 characters each, and a default ListBounds gives none.
  Result<pg::Rows> rows = db_.Query(ctx, kList, bounds.Rows, bounds.DescriptionChars);
  if (!rows) return Fail(rows.error());
  return pg::ScanAll<Game>(*rows, ListColumns);
}

Result<void> GamesRepo::UpdateGame(const Context& ctx, std::int64_t id, const std::string& name,
                                   const std::string& description, std::chrono::system_clock::time_point start_at,
                                   std::int32_t scenario_id) {
  // The id is the first argument of the method but the last parameter, $5, of the statement.
  return NeedRow(db_.Exec(ctx, kUpdate, name, description, start_at, scenario_id, id));
}

Result<void> GamesRepo::StartGame(const Context& ctx, std::int64_t id) { return NeedRow(db_.Exec(ctx, kStart, id)); }
Result<void> GamesRepo::PauseGame(const Context& ctx, std::int64_t id) { return NeedRow(db_.Exec(ctx, kPause, id)); }
Result<void> GamesRepo::PlayGame(const Context& ctx, std::int64_t id) { return NeedRow(db_.Exec(ctx, kPlay, id)); }
Result<void> GamesRepo::FinishGame(const Context& ctx, std::int64_t id) { return NeedRow(db_.Exec(ctx, kFinish, id)); }
Result<void> GamesRepo::ResetGame(const Context& ctx, std::int64_t id) { return NeedRow(db_.Exec(ctx, kReset, id)); }
Result<void> GamesRepo::DeleteGameByID(const Context& ctx, std::int64_t id) {
  return NeedRow(db_.Exec(ctx, kDelete, id));
}

}  // namespace quillmoor::repos
