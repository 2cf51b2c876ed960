// One transaction for a change of a game and the event that tells of it, so that the event is
// written (and then numbered and sent) if and only if the change commits.
#pragma once

#include <functional>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/game_events_repo/game_events_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"

namespace quillmoor::repos {

// The stores a change writes with, bound to its transaction. The event is published last: the
// transaction commits with it.
struct GameChange {
  IGamesRepo& games;
  ITeamsRepo& teams;
  ITeamAnswersRepo& answers;
  IGameEventsRepo& events;
};
using GameChangeFn = std::function<Result<void>(GameChange& change)>;

class IGameChanges {
 public:
  virtual ~IGameChanges() = default;
  // Runs fn in one transaction and commits when it succeeds; an error of fn rolls everything
  // back and is returned as it is. fn holds a pool connection: it must not wait on another one.
  virtual Result<void> InGameChange(const Context& ctx, const GameChangeFn& fn) = 0;
};

// Holds only the pool and the numbering its events are told to; safe for concurrent use.
class GameChanges final : public IGameChanges {
 public:
  explicit GameChanges(pg::Pool& pool, IEventNumbering* numbering = nullptr) : pool_(pool), numbering_(numbering) {}

  Result<void> InGameChange(const Context& ctx, const GameChangeFn& fn) override;

 private:
  pg::Pool& pool_;
  IEventNumbering* numbering_;
};

}  // namespace quillmoor::repos
