// The moves of the teams, as typed, in the order they were made.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

// What tells a team's list of moves from any other it has had: the id of its newest move (0
// for none) and the number of moves. Moves are only ever added and removed newest first, and
// ids are never reused, so the same mark means the same list.
struct MovesMark {
  std::int64_t LastID = 0;
  std::int64_t Count = 0;
  bool operator==(const MovesMark&) const = default;
};

// A move just stored: its id, the team's mark just before it, and whether it is now the newest
// move (an earlier row stamped with a later time comes after it).
struct AddedAction {
  std::int64_t ID = 0;
  MovesMark Before;
  bool Newest = true;
};

// The mark of team t: its newest move's id and its move_count (kept by the database). A select
// over teams t, for a WHERE on t of the caller's.
inline constexpr pg::SqlText kMovesMarkSelect =
    "SELECT coalesce((SELECT a.id FROM actions a WHERE a.team_id = t.id ORDER BY a.created_at DESC, a.id DESC"
    " LIMIT 1), 0), t.move_count FROM teams t";

class IActionsRepo {
 public:
  virtual ~IActionsRepo() = default;
  // Stores the code exactly as given; returns the move's id.
  virtual Result<std::int64_t> AddAction(const Context& ctx, std::int64_t team_id, const std::string& code) = 0;
  // The team's codes, oldest first; empty when none.
  virtual Result<std::vector<std::string>> GetActionsByTeamID(const Context& ctx, std::int64_t team_id) = 0;
  // Stores the code exactly as given and returns the move's id with the team's mark before it:
  // one statement, whatever the number of moves the team has.
  virtual Result<AddedAction> AddActionMarked(const Context& ctx, std::int64_t team_id, const std::string& code) = 0;
  // The team's mark, in one statement; zeros for no such team.
  virtual Result<MovesMark> GetMovesMark(const Context& ctx, std::int64_t team_id) = 0;
  // Number of moves per team, for all listed teams in one query; a team without moves has no
  // entry.
  virtual Result<std::unordered_map<std::int64_t, std::int64_t>> GetActionsCountByTeamIDs(
      const Context& ctx, const std::vector<std::int64_t>& team_ids) = 0;
  // Removes exactly the team's newest move and returns its id; ErrActionsNotFound when it has none.
  virtual Result<std::int64_t> DeleteLastActionByTeamId(const Context& ctx, std::int64_t team_id) = 0;
};

// Runs on the pool, or on the transaction of a team lock (see ITeamsRepo::WithTeamLock).
class ActionsRepo final : public IActionsRepo {
 public:
  explicit ActionsRepo(pg::Executor& db) : db_(db) {}

  Result<std::int64_t> AddAction(const Context& ctx, std::int64_t team_id, const std::string& code) override;
  Result<std::vector<std::string>> GetActionsByTeamID(const Context& ctx, std::int64_t team_id) override;
  Result<AddedAction> AddActionMarked(const Context& ctx, std::int64_t team_id, const std::string& code) override;
  Result<MovesMark> GetMovesMark(const Context& ctx, std::int64_t team_id) override;
  Result<std::unordered_map<std::int64_t, std::int64_t>> GetActionsCountByTeamIDs(
      const Context& ctx, const std::vector<std::int64_t>& team_ids) override;
  Result<std::int64_t> DeleteLastActionByTeamId(const Context& ctx, std::int64_t team_id) override;

 private:
  pg::Executor& db_;
};

}  // namespace quillmoor::repos
