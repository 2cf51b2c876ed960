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

// A move just stored: its id and all of the team's codes, oldest first, the new one included.
struct AddedAction {
  std::int64_t ID = 0;
  std::vector<std::string> Codes;
};

class IActionsRepo {
 public:
  virtual ~IActionsRepo() = default;
  // Stores the code exactly as given; returns the move's id.
  virtual Result<std::int64_t> AddAction(const Context& ctx, std::int64_t team_id, const std::string& code) = 0;
  // The team's codes, oldest first; empty when none.
  virtual Result<std::vector<std::string>> GetActionsByTeamID(const Context& ctx, std::int64_t team_id) = 0;
  // Stores the code exactly as given and returns the move's id and all of the team's codes,
  // oldest first, as GetActionsByTeamID right after AddAction would: one statement, one round trip.
  virtual Result<AddedAction> AddActionAndGetActions(const Context& ctx, std::int64_t team_id,
                                                     const std::string& code) = 0;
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
  Result<AddedAction> AddActionAndGetActions(const Context& ctx, std::int64_t team_id,
                                             const std::string& code) override;
  Result<std::unordered_map<std::int64_t, std::int64_t>> GetActionsCountByTeamIDs(
      const Context& ctx, const std::vector<std::int64_t>& team_ids) override;
  Result<std::int64_t> DeleteLastActionByTeamId(const Context& ctx, std::int64_t team_id) override;

 private:
  pg::Executor& db_;
};

}  // namespace quillmoor::repos
