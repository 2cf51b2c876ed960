/*
 * Stores, reads and deletes the moves of teams, each method running one fixed SQL statement on the
 * executor the repo was built with, so that executor decides whether a call is part of a larger
 * transaction. Errors of the database and of reading a column come back as failed Results.
 * Wherever moves are ordered, the order is created_at and then id, and it must stay the same in
 * every statement: the list, the mark and the delete would otherwise disagree on which move is the
 * newest.
 */
#include "internal/repos/actions_repo/actions_repo.h"

namespace quillmoor::repos {

namespace {

// Moves with the same created_at are ordered by id, the order they were inserted in.
constexpr pg::Statement kAdd{"actions_add", "INSERT INTO actions (code, team_id) VALUES ($1, $2) RETURNING id"};
constexpr pg::Statement kByTeam{"actions_by_team",
                                "SELECT code FROM actions WHERE team_id = $1 ORDER BY created_at, id"};
// The statement sees the tables as they were before its own insert, so its subqueries read the
// mark before the new row (the team's move_count is raised by a trigger at the statement's end);
// the newest is judged in kByTeam's order.
constexpr pg::Statement kAddMarked{
    "actions_add_marked",
    "WITH added AS (INSERT INTO actions (code, team_id) VALUES ($1, $2) RETURNING id, created_at),"
    " newest AS (SELECT id, created_at FROM actions WHERE team_id = $2 ORDER BY created_at DESC, id DESC LIMIT 1)"
    " SELECT added.id, coalesce(newest.id, 0), coalesce((SELECT move_count FROM teams WHERE id = $2), 0),"
    " newest.id IS NULL OR (added.created_at, added.id) > (newest.created_at, newest.id)"
    " FROM added LEFT JOIN newest ON true"};
// The WHERE relies on the alias t of the shared select. A team without moves still gives a row,
// with 0 as its id; only an unknown team gives none.
constexpr pg::Statement kMark{"actions_mark", pg::Joined<kMovesMarkSelect + " WHERE t.id = $1">};
constexpr pg::Statement kCountByTeams{"actions_count_by_teams",
                                      "SELECT team_id, count(*) FROM actions WHERE team_id = ANY($1) GROUP BY team_id"};
// Without moves the subquery is NULL, which equals no id, so nothing is deleted and no row comes
// back.
constexpr pg::Statement kDeleteLast{
    "actions_delete_last",
    "DELETE FROM actions WHERE id = (SELECT id FROM actions WHERE team_id = $1 ORDER BY created_at DESC, id DESC"
    " LIMIT 1) RETURNING id"};

// Gives all the codes in row order or an error: one unreadable row fails the whole list.
Result<std::vector<std::string>> Codes(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> codes;
  codes.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    Result<std::string> code = row.Get<std::string>(0);
    if (!code) return Fail(code.error());
    codes.push_back(std::move(*code));
  }
  return codes;
}

}  // namespace

Result<std::int64_t> ActionsRepo::AddAction(const Context& ctx, std::int64_t team_id, const std::string& code) {
  Result<pg::Row> row = db_.QueryRow(ctx, kAdd, code, team_id);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<std::vector<std::string>> ActionsRepo::GetActionsByTeamID(const Context& ctx, std::int64_t team_id) {
  return Codes(db_.Query(ctx, kByTeam, team_id));
}

Result<AddedAction> ActionsRepo::AddActionMarked(const Context& ctx, std::int64_t team_id, const std::string& code) {
  Result<pg::Row> row = db_.QueryRow(ctx, kAddMarked, code, team_id);
  if (!row) return Fail(row.error());
  AddedAction added;
  // The targets follow the column order of kAddMarked. If the team had moves 4 and 7 and the new
  // one gets id 9, this reads ID 9, Before {7, 2}, and Newest true unless move 7 carries a later
  // created_at.
  if (auto s = row->Scan(added.ID, added.Before.LastID, added.Before.Count, added.Newest); !s) return Fail(s.error());
  return added;
}

Result<MovesMark> ActionsRepo::GetMovesMark(const Context& ctx, std::int64_t team_id) {
  Result<pg::Row> row = db_.QueryRow(ctx, kMark, team_id);
  // Must come before the general error check, which would turn an unknown team into a failure.
  if (!row && Is(row.error(), pg::ErrNoRows)) return MovesMark{};
  if (!row) return Fail(row.error());
  MovesMark mark;
  if (auto s = row->Scan(mark.LastID, mark.Count); !s) return Fail(s.error());
  return mark;
}

Result<std::unordered_map<std::int64_t, std::int64_t>> ActionsRepo::GetActionsCountByTeamIDs(
    const Context& ctx, const std::vector<std::int64_t>& team_ids) {
  Result<pg::Rows> rows = db_.Query(ctx, kCountByTeams, team_ids);
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::int64_t, std::int64_t> counts;
  for (const pg::Row& row : *rows) {
    std::int64_t team = 0, count = 0;
    if (auto s = row.Scan(team, count); !s) return Fail(s.error());
    // GROUP BY gives one row a team, even for an id listed twice, so no key is met again.
    counts.emplace(team, count);
  }
  return counts;
}

Result<std::int64_t> ActionsRepo::DeleteLastActionByTeamId(const Context& ctx, std::int64_t team_id) {
  Result<pg::Row> row = db_.QueryRow(ctx, kDeleteLast, team_id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrActionsNotFound : row.error());
  return row->Get<std::int64_t>(0);
}

}  // namespace quillmoor::repos
