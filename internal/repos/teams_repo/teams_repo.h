// The teams of the games, and the lock that makes the moves and undos of one team run one
// after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/game_events_repo/game_events_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

// What a move or an undo works with while it holds the team's lock: the team's row as locked,
// and the move, evidence and event stores bound to the lock's transaction (which commits with
// the event, its last statement).
struct TeamLock {
  const Team& team;
  IActionsRepo& actions;
  IApplicationsRepo& applications;
  IGameEventsRepo& events;
};
using TeamLockFn = std::function<Result<void>(TeamLock& lock)>;

// A team with its game (as GetGameByID reads it) and, when asked for, the mark of its moves,
// read in one statement: what every call of a team's play starts from.
struct TeamInGame {
  Team team;
  std::optional<Game> game;  // none when the game is gone
  MovesMark mark;            // zero when not asked for
};

class ITeamsRepo {
 public:
  virtual ~ITeamsRepo() = default;
  // Returns the new team's id. A game id with no game is refused.
  virtual Result<std::int64_t> AddTeam(const Context& ctx, std::int64_t creator_id, std::int64_t game_id,
                                       const std::string& name, const std::string& password) = 0;
  // ErrTeamNotFound when there is no such team.
  virtual Result<Team> GetTeamByID(const Context& ctx, std::int64_t id) = 0;
  // The team, its game and (with_mark) its moves' mark; ErrTeamNotFound when there is no such team.
  virtual Result<TeamInGame> GetTeamInGame(const Context& ctx, std::int64_t id, bool with_mark) = 0;
  // The game's newest teams, at most limit, newest first, without GameId; empty when none.
  virtual Result<std::vector<Team>> GetTeamsByGameID(const Context& ctx, std::int64_t game_id, std::int64_t limit) = 0;
  // ErrTeamNotFound when there is no such team.
  virtual Result<void> UpdateTeam(const Context& ctx, std::int64_t team_id, const std::string& name) = 0;
  // Removes the team with its moves, evidence and answers; ErrTeamNotFound when none.
  virtual Result<void> DeleteTeam(const Context& ctx, std::int64_t team_id) = 0;
  // The number of the game's teams, after locking the game's row until the transaction ends, so
  // that teams added at once are counted one after the other (use it on a transaction; see
  // GameChanges). 0 when there is no such game.
  virtual Result<std::int64_t> LockGameAndCountTeams(const Context& ctx, std::int64_t game_id) = 0;
  // Runs fn in one transaction that holds a lock on the team's row, so that moves and undos of
  // one team never interleave and evidence always belongs to the move that earned it. Commits
  // when fn succeeds; an error of fn rolls everything back and is returned as it is.
  // ErrTeamNotFound (fn not called) when there is no such team. fn holds a pool connection:
  // it must not wait on another one (read what it needs from elsewhere before, or through lock).
  virtual Result<void> WithTeamLock(const Context& ctx, std::int64_t team_id, const TeamLockFn& fn) = 0;
};

// On the pool: safe for concurrent use, and WithTeamLock runs its own transaction. On a
// transaction in progress (see GameChanges): WithTeamLock takes the lock inside it, and what fn
// wrote commits or rolls back with that transaction. The events of fn are told to numbering.
class TeamsRepo final : public ITeamsRepo {
 public:
  explicit TeamsRepo(pg::Pool& pool, IEventNumbering* numbering = nullptr)
      : db_(pool), pool_(&pool), numbering_(numbering) {}
  explicit TeamsRepo(pg::Tx& tx, IEventNumbering* numbering = nullptr)
      : db_(tx), pool_(nullptr), numbering_(numbering) {}

  Result<std::int64_t> AddTeam(const Context& ctx, std::int64_t creator_id, std::int64_t game_id,
                               const std::string& name, const std::string& password) override;
  Result<Team> GetTeamByID(const Context& ctx, std::int64_t id) override;
  Result<TeamInGame> GetTeamInGame(const Context& ctx, std::int64_t id, bool with_mark) override;
  Result<std::vector<Team>> GetTeamsByGameID(const Context& ctx, std::int64_t game_id, std::int64_t limit) override;
  Result<void> UpdateTeam(const Context& ctx, std::int64_t team_id, const std::string& name) override;
  Result<void> DeleteTeam(const Context& ctx, std::int64_t team_id) override;
  Result<std::int64_t> LockGameAndCountTeams(const Context& ctx, std::int64_t game_id) override;
  Result<void> WithTeamLock(const Context& ctx, std::int64_t team_id, const TeamLockFn& fn) override;

 private:
  pg::Executor& db_;
  pg::Pool* pool_;  // null on a transaction
  IEventNumbering* numbering_;
};

}  // namespace quillmoor::repos
