// Games and their state: draft, run, pause, finish. Updates select the row by id alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

class IGamesRepo {
 public:
  virtual ~IGamesRepo() = default;
  // A new game in "draft"; returns its id. A scenario id with no scenario is refused.
  virtual Result<std::int64_t> AddGame(const Context& ctx, const std::string& name, const std::string& description,
                                       std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) = 0;
  // ErrGameNotFound when there is no such game.
  virtual Result<Game> GetGameByID(const Context& ctx, std::int64_t id) = 0;
  // Every game, newest first, with id, name, description, start and status only.
  virtual Result<std::vector<Game>> GetGames(const Context& ctx) = 0;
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

// Holds only the pool; safe for concurrent use.
class GamesRepo final : public IGamesRepo {
 public:
  explicit GamesRepo(pg::Pool& pool) : pool_(pool) {}

  Result<std::int64_t> AddGame(const Context& ctx, const std::string& name, const std::string& description,
                               std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) override;
  Result<Game> GetGameByID(const Context& ctx, std::int64_t id) override;
  Result<std::vector<Game>> GetGames(const Context& ctx) override;
  Result<void> UpdateGame(const Context& ctx, std::int64_t id, const std::string& name, const std::string& description,
                          std::chrono::system_clock::time_point start_at, std::int32_t scenario_id) override;
  Result<void> StartGame(const Context& ctx, std::int64_t id) override;
  Result<void> PauseGame(const Context& ctx, std::int64_t id) override;
  Result<void> PlayGame(const Context& ctx, std::int64_t id) override;
  Result<void> FinishGame(const Context& ctx, std::int64_t id) override;
  Result<void> ResetGame(const Context& ctx, std::int64_t id) override;
  Result<void> DeleteGameByID(const Context& ctx, std::int64_t id) override;

 private:
  pg::Pool& pool_;
};

namespace games_sql {
inline constexpr pg::Statement kAdd{
    "games_add", "INSERT INTO games (name, description, start_at, scenario_id) VALUES ($1, $2, $3, $4) RETURNING id"};
inline constexpr pg::Statement kGetByID{
    "games_get_by_id",
    "SELECT id, name, description, start_at, status, scenario_id, started_at, ended_at FROM games WHERE id = $1"};
inline constexpr pg::Statement kList{
    "games_list", "SELECT id, name, description, start_at, status FROM games ORDER BY created_at DESC"};
inline constexpr pg::Statement kUpdate{
    "games_update",
    "UPDATE games SET name = $1, description = $2, start_at = $3, scenario_id = $4, updated_at = NOW() WHERE id = $5"};
inline constexpr pg::Statement kStart{
    "games_start", "UPDATE games SET status = 'run', started_at = NOW(), updated_at = NOW() WHERE id = $1"};
inline constexpr pg::Statement kPause{"games_pause",
                                      "UPDATE games SET status = 'pause', updated_at = NOW() WHERE id = $1"};
inline constexpr pg::Statement kPlay{"games_play", "UPDATE games SET status = 'run', updated_at = NOW() WHERE id = $1"};
inline constexpr pg::Statement kFinish{
    "games_finish", "UPDATE games SET status = 'finish', ended_at = NOW(), updated_at = NOW() WHERE id = $1"};
inline constexpr pg::Statement kReset{
    "games_reset",
    "UPDATE games SET status = 'draft', started_at = DEFAULT, ended_at = DEFAULT, updated_at = NOW() WHERE id = $1"};
inline constexpr pg::Statement kDelete{"games_delete", "DELETE FROM games WHERE id = $1"};
}  // namespace games_sql

}  // namespace quillmoor::repos
