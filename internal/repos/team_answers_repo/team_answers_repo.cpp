#include "internal/repos/team_answers_repo/team_answers_repo.h"

namespace quillmoor::repos {
namespace {

using namespace team_answers_sql;

Result<std::vector<TeamAnswer>> ReadAnswers(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<TeamAnswer> out;
  out.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    TeamAnswer a;
    if (auto s = row.Scan(a.TeamId, a.QuestionCode, a.Text, a.Score); !s) return Fail(s.error());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<void> TeamAnswersRepo::UpsertAnswers(const Context& ctx, std::int64_t team_id,
                                            const std::vector<TeamAnswer>& answers) {
  for (const TeamAnswer& a : answers) {
    if (auto n = pool_.Exec(ctx, kUpsertAnswer, team_id, a.QuestionCode, a.Text); !n) return Fail(n.error());
  }
  return {};
}

Result<std::vector<TeamAnswer>> TeamAnswersRepo::GetAnswersByTeamID(const Context& ctx, std::int64_t team_id) {
  return ReadAnswers(pool_.Query(ctx, kByTeam, team_id));
}

Result<std::vector<TeamAnswer>> TeamAnswersRepo::GetAnswersByGameID(const Context& ctx, std::int64_t game_id) {
  return ReadAnswers(pool_.Query(ctx, kByGame, game_id));
}

Result<void> TeamAnswersRepo::SetAnswerScore(const Context& ctx, std::int64_t team_id, const std::string& question_code,
                                             std::optional<std::int32_t> score) {
  if (auto n = pool_.Exec(ctx, kSetScore, team_id, question_code, score); !n) return Fail(n.error());
  return {};
}

}  // namespace quillmoor::repos
