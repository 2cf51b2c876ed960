// The teams' answers to the case questions and the organiser's scores: at most one row per
// team and question. An answer and its score are written independently and keep each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

class ITeamAnswersRepo {
 public:
  virtual ~ITeamAnswersRepo() = default;
  // Stores each answer's QuestionCode and Text for the team, in list order, one statement each
  // (the records' TeamId and Score are not used); the score of an existing row stays. The
  // first failure ends the loop; the answers before it stay stored.
  virtual Result<void> UpsertAnswers(const Context& ctx, std::int64_t team_id,
                                     const std::vector<TeamAnswer>& answers) = 0;
  // The team's answers by question code.
  virtual Result<std::vector<TeamAnswer>> GetAnswersByTeamID(const Context& ctx, std::int64_t team_id) = 0;
  // The answers of all the game's teams, by team id, then question code.
  virtual Result<std::vector<TeamAnswer>> GetAnswersByGameID(const Context& ctx, std::int64_t game_id) = 0;
  // Sets (or, when absent, clears) the score; an unanswered question gets a row with an empty
  // answer. An existing answer stays.
  virtual Result<void> SetAnswerScore(const Context& ctx, std::int64_t team_id, const std::string& question_code,
                                      std::optional<std::int32_t> score) = 0;
};

// Runs on the pool (safe for concurrent use), or on the transaction of a change (see GameChanges).
class TeamAnswersRepo final : public ITeamAnswersRepo {
 public:
  explicit TeamAnswersRepo(pg::Executor& db) : db_(db) {}

  Result<void> UpsertAnswers(const Context& ctx, std::int64_t team_id, const std::vector<TeamAnswer>& answers) override;
  Result<std::vector<TeamAnswer>> GetAnswersByTeamID(const Context& ctx, std::int64_t team_id) override;
  Result<std::vector<TeamAnswer>> GetAnswersByGameID(const Context& ctx, std::int64_t game_id) override;
  Result<void> SetAnswerScore(const Context& ctx, std::int64_t team_id, const std::string& question_code,
                              std::optional<std::int32_t> score) override;

 private:
  pg::Executor& db_;
};

}  // namespace quillmoor::repos
