/*
 * Writes and reads rows of team_answers through the executor it was given. The two writes are
 * upserts on the same (team_id, question_code) pair, and on a conflict each updates its own
 * column, so answer and score may arrive in either order. The two reads share one column list and
 * ReadAnswers, which passes on a query error or scans the rows into records.
 */
#include "internal/repos/team_answers_repo/team_answers_repo.h"

namespace quillmoor::repos {
namespace {

// The score is not named here, so a new row gets the column's default and an existing row keeps
// its score.
constexpr pg::Statement kUpsertAnswer{
    "team_answers_upsert_answer",
    "INSERT INTO team_answers (team_id, question_code, answer) VALUES ($1, $2, $3)"
    " ON CONFLICT (team_id, question_code) DO UPDATE SET answer = EXCLUDED.answer, updated_at = NOW()"};
// The columns of an answer (Columns), qualified for the join with teams.
constexpr pg::SqlText kAnswerColumns =
    "team_answers.team_id, team_answers.question_code, team_answers.answer, team_answers.score";
constexpr pg::Statement kByTeam{
    "team_answers_by_team",
    pg::Joined<"SELECT " + kAnswerColumns + " FROM team_answers WHERE team_id = $1 ORDER BY question_code">};
// The game is reached through teams, hence the join. Sorting by team_id first keeps one team's
// answers together.
constexpr pg::Statement kByGame{
    "team_answers_by_game",
    pg::Joined<"SELECT " + kAnswerColumns +
               " FROM team_answers JOIN teams ON teams.id = team_answers.team_id WHERE teams.game_id = $1"
               " ORDER BY team_answers.team_id, team_answers.question_code">};
// The '' reaches only a new row; on a conflict the answer is left alone. An absent score is
// written as NULL.
constexpr pg::Statement kSetScore{
    "team_answers_set_score",
    "INSERT INTO team_answers (team_id, question_code, answer, score) VALUES ($1, $2, '', $3)"
    " ON CONFLICT (team_id, question_code) DO UPDATE SET score = EXCLUDED.score, updated_at = NOW()"};

// Fields are filled by position, so this order must match kAnswerColumns.
auto Columns(TeamAnswer& a) { return std::tie(a.TeamId, a.QuestionCode, a.Text, a.Score); }

Result<std::vector<TeamAnswer>> ReadAnswers(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  return pg::ScanAll<TeamAnswer>(*rows, Columns);
}

}  // namespace

Result<void> TeamAnswersRepo::UpsertAnswers(const Context& ctx, std::int64_t team_id,
                                            const std::vector<TeamAnswer>& answers) {
  // An empty list runs no statement and succeeds. If a question code occurs twice, the later text
  // overwrites the earlier.
  for (const TeamAnswer& a : answers) {
    if (auto n = db_.Exec(ctx, kUpsertAnswer, team_id, a.QuestionCode, a.Text); !n) return Fail(n.error());
  }
  return {};
}

Result<std::vector<TeamAnswer>> TeamAnswersRepo::GetAnswersByTeamID(const Context& ctx, std::int64_t team_id) {
  return ReadAnswers(db_.Query(ctx, kByTeam, team_id));
}

Result<std::vector<TeamAnswer>> TeamAnswersRepo::GetAnswersByGameID(const Context& ctx, std::int64_t game_id) {
  return ReadAnswers(db_.Query(ctx, kByGame, game_id));
}

Result<void> TeamAnswersRepo::SetAnswerScore(const Context& ctx, std::int64_t team_id, const std::string& question_code,
                                             std::optional<std::int32_t> score) {
  if (auto n = db_.Exec(ctx, kSetScore, team_id, question_code, score); !n) return Fail(n.error());
  return {};
}

}  // namespace quillmoor::repos
