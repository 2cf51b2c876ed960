// Evidence earned by the teams: "need" until the organiser hands it over, then "done".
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

class IApplicationsRepo {
 public:
  virtual ~IApplicationsRepo() = default;
  // A new row in "need"; returns its id.
  virtual Result<std::int64_t> AddApplication(const Context& ctx, std::int64_t team_id, const std::string& name,
                                              const std::string& image, const std::string& file_type) = 0;
  // The rows of all listed teams in the given state, in one query, grouped by team in the order
  // they arrive; a team without such rows has no entry.
  virtual Result<std::unordered_map<std::int64_t, std::vector<Application>>> GetApplicationsByTeamIDsAndState(
      const Context& ctx, const std::vector<std::int64_t>& team_ids, const std::string& state) = 0;
  // The bytes of the name, image and file type of the team's rows in the given state, and
  // row_bytes more a row; 0 when none.
  virtual Result<std::int64_t> GetApplicationsBytesByTeamIDAndState(const Context& ctx, std::int64_t team_id,
                                                                    const std::string& state,
                                                                    std::int64_t row_bytes) = 0;
  // Sets the status of every row of the team with exactly that name and returns their ids, in
  // no particular order; ErrApplicationNotFound when there is none.
  virtual Result<std::vector<std::int64_t>> UpdateApplicationStatus(const Context& ctx, std::int64_t team_id,
                                                                    const std::string& name,
                                                                    const std::string& status) = 0;
  // Removes only the newest row of the team with that name; ErrApplicationNotFound when none.
  virtual Result<void> DeleteApplicationByTeamIdAndName(const Context& ctx, std::int64_t team_id,
                                                        const std::string& name) = 0;
};

// Runs on the pool, or on the transaction of a team lock (see ITeamsRepo::WithTeamLock).
class ApplicationsRepo final : public IApplicationsRepo {
 public:
  explicit ApplicationsRepo(pg::Executor& db) : db_(db) {}

  Result<std::int64_t> AddApplication(const Context& ctx, std::int64_t team_id, const std::string& name,
                                      const std::string& image, const std::string& file_type) override;
  Result<std::unordered_map<std::int64_t, std::vector<Application>>> GetApplicationsByTeamIDsAndState(
      const Context& ctx, const std::vector<std::int64_t>& team_ids, const std::string& state) override;
  Result<std::int64_t> GetApplicationsBytesByTeamIDAndState(const Context& ctx, std::int64_t team_id,
                                                            const std::string& state, std::int64_t row_bytes) override;
  Result<std::vector<std::int64_t>> UpdateApplicationStatus(const Context& ctx, std::int64_t team_id,
                                                            const std::string& name,
                                                            const std::string& status) override;
  Result<void> DeleteApplicationByTeamIdAndName(const Context& ctx, std::int64_t team_id,
                                                const std::string& name) override;

 private:
  pg::Executor& db_;
};

}  // namespace quillmoor::repos
