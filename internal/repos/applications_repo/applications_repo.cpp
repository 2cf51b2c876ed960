/*
 * Stores the evidence rows of teams and reads, sums, updates and deletes them, one SQL statement a
 * method, on the executor given at construction. Rows are picked by team together with a status or
 * a name, and a name may occur several times in a team: a status update touches all rows of that
 * name, a delete only the newest. Those two report ErrApplicationNotFound when nothing matched,
 * while the reads answer with an empty map or 0.
 */
#include "internal/repos/applications_repo/applications_repo.h"

namespace quillmoor::repos {
namespace {

// The status is not listed here, so the database supplies it for a new row.
constexpr pg::Statement kAdd{
    "applications_add",
    "INSERT INTO applications (name, image, file_type, team_id) VALUES ($1, $2, $3, $4) RETURNING id"};
// There is no ORDER BY, so callers cannot rely on the order of a team's rows.
constexpr pg::Statement kByTeamsAndState{
    "applications_by_teams_and_state",
    "SELECT name, image, file_type, team_id FROM applications WHERE team_id = ANY($1) AND status = $2"};
// Counts bytes, not characters. With $3 = 20, a row with a 5-byte name, a 100-byte image and a
// 3-byte file type adds 128. A sum over no rows is NULL, hence the coalesce.
constexpr pg::Statement kBytesByTeamAndState{
    "applications_bytes_by_team_and_state",
    "SELECT coalesce(sum(octet_length(name) + octet_length(image) + octet_length(file_type) + $3), 0)::bigint"
    " FROM applications WHERE team_id = $1 AND status = $2"};
// The new status is $1, ahead of the team and name, unlike the order of the method's parameters.
// Rows that already have that status match too, and their ids are returned.
constexpr pg::Statement kUpdateStatus{
    "applications_update_status", "UPDATE applications SET status = $1 WHERE team_id = $2 AND name = $3 RETURNING id"};
// Rows of one name with the same created_at are ordered by id, the order they were inserted in.
constexpr pg::Statement kDeleteNewest{
    "applications_delete_newest",
    "DELETE FROM applications WHERE id = (SELECT id FROM applications WHERE team_id = $1 AND name = $2"
    " ORDER BY created_at DESC, id DESC LIMIT 1)"};

// The columns of kByTeamsAndState.
auto Columns(Application& a) { return std::tie(a.Name, a.Image, a.FileType, a.TeamId); }

// Turns a count of affected rows into success or ErrApplicationNotFound; a database error passes
// through unchanged.
Result<void> NeedRow(const Result<std::int64_t>& n) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrApplicationNotFound);
  return {};
}

}  // namespace

Result<std::int64_t> ApplicationsRepo::AddApplication(const Context& ctx, std::int64_t team_id, const std::string& name,
                                                      const std::string& image, const std::string& file_type) {
  Result<pg::Row> row = db_.QueryRow(ctx, kAdd, name, image, file_type, team_id);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<std::unordered_map<std::int64_t, std::vector<Application>>> ApplicationsRepo::GetApplicationsByTeamIDsAndState(
    const Context& ctx, const std::vector<std::int64_t>& team_ids, const std::string& state) {
  Result<pg::Rows> rows = db_.Query(ctx, kByTeamsAndState, team_ids, state);
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::int64_t, std::vector<Application>> by_team;
  for (const pg::Row& row : *rows) {
    Application a;
    if (auto s = row.Scan(Columns(a)); !s) return Fail(s.error());
    // The key is read before push_back moves the row away. The first row of a team creates its
    // vector.
    by_team[a.TeamId].push_back(std::move(a));
  }
  return by_team;
}

Result<std::int64_t> ApplicationsRepo::GetApplicationsBytesByTeamIDAndState(const Context& ctx, std::int64_t team_id,
                                                                            const std::string& state,
                                                                            std::int64_t row_bytes) {
  // An aggregate without GROUP BY always yields one row, so having no matching evidence needs no
  // case of its own here.
  Result<pg::Row> row = db_.QueryRow(ctx, kBytesByTeamAndState, team_id, state, row_bytes);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<std::vector<std::int64_t>> ApplicationsRepo::UpdateApplicationStatus(const Context& ctx, std::int64_t team_id,
                                                                            const std::string& name,
                                                                            const std::string& status) {
  Result<pg::Rows> rows = db_.Query(ctx, kUpdateStatus, status, team_id, name);
  if (!rows) return Fail(rows.error());
  if (rows->Empty()) return Fail(ErrApplicationNotFound);
  std::vector<std::int64_t> ids;
  ids.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    Result<std::int64_t> id = row.Get<std::int64_t>(0);
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

Result<void> ApplicationsRepo::DeleteApplicationByTeamIdAndName(const Context& ctx, std::int64_t team_id,
                                                                const std::string& name) {
  return NeedRow(db_.Exec(ctx, kDeleteNewest, team_id, name));
}

}  // namespace quillmoor::repos
