// Games and their state: draft, run, pause, finish. Updates select the row by id alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

// One game as GetGameByID reads it (with its scenario's version), for a store that reads a game
// beside rows of its own in one statement: the select, and the columns it fills in order.
inline constexpr pg::SqlText kGameSelect =
    "SELECT id, name, description, start_at, status, scenario_id, started_at, ended_at,"
    " (SELECT version FROM scenarios WHERE scenarios.id = games.scenario_id) FROM games";
inline auto GameSelectColumns(Game& g) {
  return std::tie(g.ID, g.Name, g.Description, g.StartAt, g.Status, g.ScenarioId, g.StartedAt, g.EndedAt,
                  g.ScenarioVersion);
}

class IGamesRepo {
 public:
  virtual ~IGamesRepo() = default;
  // A new game in "draft"; returns its id. A scenario id with no scenario is refused.
  virtual Result<std::int64_t> AddGame(const Context& ctx, const std::string& name, const std::string& description,
                                       std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) = 0;
  // ErrGameNotFound when there is no such game.
  virtual Result<Game> GetGameByID(const Context& ctx, std::int64_t id) = 0;
  // The newest games within bounds, with id, name, description, start and status only.
  virtual Result<std::vector<Game>> GetGames(const Context& ctx, const ListBounds& bounds) = 0;
  // Each of the following is ErrGameNotFound when there is no such game.
  virtual Result<void> UpdateGame(const Context& ctx, std::int64_t id, const std::string& name,
                                  const std::string& description, std::chrono::system_clock::time_point start_at,
                                  std::int32_t scenario_id) = 0;
  // "run" with a new started_at; ended_at stays.
  virtual Result<void> StartGame(const Context& ctx, std::int64_t id) = 0;
  virtual Result<void> PauseGame(const Context& ctx, std::int64_t id) = 0;
  // "run" again; started_at stays.
  virtual Result<void> PlayGame(const Context& ctx, std::int64_t id) = 0;
  virtual Result<void> FinishGame(const Context& ctx, std::int64_t id) = 0;
  // Back to "draft" with no start and end times; the teams and what they did stay.
  virtual Result<void> ResetGame(const Context& ctx, std::int64_t id) = 0;
  // Removes the game with its teams, their moves, evidence and answers.
  virtual Result<void> DeleteGameByID(const Context& ctx, std::int64_t id) = 0;
};

// Runs on the pool (safe for concurrent use), or on the transaction of a change (see GameChanges).
class GamesRepo final : public IGamesRepo {
 public:
  explicit GamesRepo(pg::Executor& db) : db_(db) {}

  Result<std::int64_t> AddGame(const Context& ctx, const std::string& name, const std::string& description,
                               std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) override;
  Result<Game> GetGameByID(const Context& ctx, std::int64_t id) override;
  Result<std::vector<Game>> GetGames(const Context& ctx, const ListBounds& bounds) override;
  Result<void> UpdateGame(const Context& ctx, std::int64_t id, const std::string& name, const std::string& description,
                          std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) override;
  Result<void> StartGame(const Context& ctx, std::int64_t id) override;
  Result<void> PauseGame(const Context& ctx, std::int64_t id) override;
  Result<void> PlayGame(const Context& ctx, std::int64_t id) override;
  Result<void> FinishGame(const Context& ctx, std::int64_t id) override;
  Result<void> ResetGame(const Context& ctx, std::int64_t id) override;
  Result<void> DeleteGameByID(const Context& ctx, std::int64_t id) override;

 private:
  pg::Executor& db_;
};

}  // namespace quillmoor::repos
