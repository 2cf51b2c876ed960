#include "internal/repos/games_repo/games_repo.h"

namespace quillmoor::repos {
namespace {

using namespace games_sql;

Result<void> NeedRow(const Result<std::int64_t>& n) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrGameNotFound);
  return {};
}

}  // namespace

Result<std::int64_t> GamesRepo::AddGame(const Context& ctx, const std::string& name, const std::string& description,
                                        std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kAdd, name, description, start_at, scenario_id);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<Game> GamesRepo::GetGameByID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kGetByID, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrGameNotFound : row.error());
  Game g;
  if (auto s = row->Scan(g.ID, g.Name, g.Description, g.StartAt, g.Status, g.ScenarioId, g.StartedAt, g.EndedAt); !s) {
    return Fail(s.error());
  }
  return g;
}

Result<std::vector<Game>> GamesRepo::GetGames(const Context& ctx) {
  Result<pg::Rows> rows = pool_.Query(ctx, kList);
  if (!rows) return Fail(rows.error());
  std::vector<Game> games;
  games.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    Game g;
    if (auto s = row.Scan(g.ID, g.Name, g.Description, g.StartAt, g.Status); !s) return Fail(s.error());
    games.push_back(std::move(g));
  }
  return games;
}

Result<void> GamesRepo::UpdateGame(const Context& ctx, std::int64_t id, const std::string& name,
                                   const std::string& description, std::chrono::system_clock::time_point start_at,
                                   std::int32_t scenario_id) {
  return NeedRow(pool_.Exec(ctx, kUpdate, name, description, start_at, scenario_id, id));
}

Result<void> GamesRepo::StartGame(const Context& ctx, std::int64_t id) { return NeedRow(pool_.Exec(ctx, kStart, id)); }
Result<void> GamesRepo::PauseGame(const Context& ctx, std::int64_t id) { return NeedRow(pool_.Exec(ctx, kPause, id)); }
Result<void> GamesRepo::PlayGame(const Context& ctx, std::int64_t id) { return NeedRow(pool_.Exec(ctx, kPlay, id)); }
Result<void> GamesRepo::FinishGame(const Context& ctx, std::int64_t id) {
  return NeedRow(pool_.Exec(ctx, kFinish, id));
}
Result<void> GamesRepo::ResetGame(const Context& ctx, std::int64_t id) { return NeedRow(pool_.Exec(ctx, kReset, id)); }
Result<void> GamesRepo::DeleteGameByID(const Context& ctx, std::int64_t id) {
  return NeedRow(pool_.Exec(ctx, kDelete, id));
}

}  // namespace quillmoor::repos
