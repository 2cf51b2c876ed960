/*
 * Stores scenarios, their story text and their publication state. Lists and single reads share one
 * row reader, which relies on both select lists having the same column order. Plain updates report
 * a missing row as an error, while status changes and deletions answer with a bool because a
 * condition on the row may also stop them. Story edits are the one operation of several
 * statements: they read, change and write back under a row lock in one transaction.
 */
#include "internal/repos/scenarios_repo/scenarios_repo.h"

namespace quillmoor::repos {
namespace {

// Only the name and author are given; status, story and times come from the column defaults.
constexpr pg::Statement kAdd{"scenarios_add", "INSERT INTO scenarios (name, author_id) VALUES ($1, $2) RETURNING id"};
// The columns of a listed scenario with its author (Columns), and the join they come from; a
// single scenario adds is_deleted.
constexpr pg::SqlText kScenarioColumns =
    "scenarios.id, scenarios.name, scenarios.description, scenarios.image, scenarios.scenario, users.id,"
    " users.username, scenarios.status, scenarios.updated_at, scenarios.created_at, scenarios.published_at";
// LEFT JOIN keeps scenarios whose author row is gone, with null user columns; an inner join would
// drop them from lists and make kByID find nothing.
constexpr pg::SqlText kScenariosWithAuthors = " FROM scenarios LEFT JOIN users on scenarios.author_id = users.id";
// The columns of kScenarioColumns as a list reads them ($2 rows, $3 characters of a
// description): the story, which a list never hands out, is not read at all.
constexpr pg::SqlText kListColumns =
    "scenarios.id, scenarios.name, left(scenarios.description, $3), scenarios.image, ''::text, users.id,"
    " users.username, scenarios.status, scenarios.updated_at, scenarios.created_at, scenarios.published_at";
// The bare created_at in ORDER BY means the selected column of that name, scenarios.created_at,
// since PostgreSQL looks at output names first. Keep it in kListColumns, or the sort may refer to
// something else.
constexpr pg::Statement kByAuthor{
    "scenarios_by_author",
    pg::Joined<"SELECT " + kListColumns + kScenariosWithAuthors +
               " WHERE scenarios.author_id = $1 and is_deleted = FALSE ORDER BY created_at DESC LIMIT $2">};
constexpr pg::Statement kByStatus{
    "scenarios_by_status",
    pg::Joined<"SELECT " + kListColumns + kScenariosWithAuthors +
               " WHERE scenarios.status = $1 and is_deleted = FALSE ORDER BY created_at DESC LIMIT $2">};
// Deleted scenarios are returned too, with IsDeleted set, unlike in the lists; a caller that must
// not show them has to look at the flag.
constexpr pg::Statement kByID{"scenarios_by_id", pg::Joined<"SELECT " + kScenarioColumns + ", scenarios.is_deleted" +
                                                            kScenariosWithAuthors + " WHERE scenarios.id = $1">};
constexpr pg::Statement kUpdate{
    "scenarios_update",
    "UPDATE scenarios SET name = $1, description = $2, image = $3, updated_at = NOW() WHERE id = $4"};
// The first change to 'public' sets published_at; going to 'draft' and back to 'public' finds it
// filled and keeps the first time. With $3 false, a row that is now public is not matched,
// whatever the new status.
constexpr pg::Statement kUpdateStatus{
    "scenarios_update_status",
    "UPDATE scenarios SET status = $1, published_at = CASE WHEN $1 = 'public' AND published_at IS NULL"
    " THEN NOW() ELSE published_at END, updated_at = NOW() WHERE id = $2 AND ($3 OR status <> 'public')"};
// The row is only marked, so reads by id still find it. Deleting an already deleted scenario
// matches again and counts as done.
constexpr pg::Statement kDelete{"scenarios_delete",
                                "UPDATE scenarios SET is_deleted = TRUE WHERE id = $1 AND ($2 OR status <> 'public')"};
constexpr pg::Statement kGetStory{"scenarios_get_story", "SELECT scenario FROM scenarios WHERE scenarios.id = $1"};
// Text and version come from one statement, so they belong to the same state of the row; two
// separate reads could pair an old story with a newer version.
constexpr pg::Statement kGetVersionedStory{"scenarios_get_versioned_story",
                                           "SELECT scenario, version FROM scenarios WHERE id = $1"};
constexpr pg::Statement kUpdateStory{"scenarios_update_story",
                                     "UPDATE scenarios SET scenario = $1, updated_at = NOW() WHERE id = $2"};
// The row lock that serialises story edits; NO KEY leaves inserts of games that refer to the
// row free to go on.
constexpr pg::Statement kLockStory{"scenarios_lock_story",
                                   "SELECT scenario FROM scenarios WHERE id = $1 FOR NO KEY UPDATE"};

// The columns of kScenarioColumns; the author's id and name are null once the author is gone.
auto Columns(Scenario& s, std::optional<std::int64_t>& author_id, std::optional<std::string>& author_name) {
  // The tuple holds references, so the scenario and both author variables must outlive the scan.
  return std::tie(s.ID, s.Name, s.Description, s.Image, s.Scenario, author_id, author_name, s.Status, s.UpdatedAt,
                  s.CreatedAt, s.PublishedAt);
}

// kScenarioColumns, with is_deleted as a twelfth column when with_deleted is set.
Result<Scenario> ReadScenario(const pg::Row& row, bool with_deleted) {
  Scenario s;
  std::optional<std::int64_t> author_id;
  std::optional<std::string> author_name;
  auto columns = Columns(s, author_id, author_name);
  // with_deleted must agree with the query: true for kByID with its twelve columns, false for the
  // lists with eleven. tuple_cat keeps the references, so the flag lands directly in s.
  Result<void> scanned = with_deleted ? row.Scan(std::tuple_cat(columns, std::tie(s.IsDeleted))) : row.Scan(columns);
  if (!scanned) return Fail(scanned.error());
  // Both are null when the join found no user; Author then stays absent instead of becoming a user
  // with id 0.
  if (author_id && author_name) {
    s.Author = User{};
    s.Author->ID = *author_id;
    s.Author->Username = std::move(*author_name);
  }
  return s;
}

// Takes the query's result whole, so callers need no error check of their own. One row that cannot
// be read fails the entire list rather than being left out.
Result<std::vector<Scenario>> ReadList(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<Scenario> out;
  out.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    Result<Scenario> s = ReadScenario(row, false);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Turns an affected row count of 0 into ErrScenarioNotFound, for statements that select by id
// alone, where nothing else can explain the zero.
Result<void> NeedRow(const Result<std::int64_t>& n) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrScenarioNotFound);
  return {};
}

}  // namespace

Result<std::int64_t> ScenariosRepo::AddScenario(const Context& ctx, const std::string& name, std::int64_t author_id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kAdd, name, author_id);
  if (!row) return Fail(row.error());
  return row->Get<std::int64_t>(0);
}

Result<std::vector<Scenario>> ScenariosRepo::GetScenariosByAuthorID(const Context& ctx, std::int64_t author_id,
                                                                    const ListBounds& bounds) {
  return ReadList(pool_.Query(ctx, kByAuthor, author_id, bounds.Rows, bounds.DescriptionChars));
}

Result<std::vector<Scenario>> ScenariosRepo::GetScenariosByStatus(const Context& ctx, const std::string& status,
                                                                  const ListBounds& bounds) {
  return ReadList(pool_.Query(ctx, kByStatus, status, bounds.Rows, bounds.DescriptionChars));
}

Result<Scenario> ScenariosRepo::GetScenarioByID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kByID, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
  return ReadScenario(*row, true);
}

Result<VersionedStory> ScenariosRepo::GetVersionedStoryByID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kGetVersionedStory, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
  VersionedStory out;
  if (auto s = row->Scan(out.Story, out.Version); !s) return Fail(s.error());
  return out;
}

Result<void> ScenariosRepo::UpdateScenarioByID(const Context& ctx, std::int64_t id, const std::string& name,
                                               const std::string& description, const std::string& image) {
  return NeedRow(pool_.Exec(ctx, kUpdate, name, description, image, id));
}

Result<bool> ScenariosRepo::UpdateScenarioStatusByID(const Context& ctx, std::int64_t id, const std::string& status,
                                                     bool allow_published) {
  Result<std::int64_t> n = pool_.Exec(ctx, kUpdateStatus, status, id, allow_published);
  if (!n) return Fail(n.error());
  // False covers two cases: no such scenario, or a public one with allow_published false. NeedRow
  // would wrongly call the second not found.
  return *n > 0;
}

Result<bool> ScenariosRepo::DeleteScenarioByID(const Context& ctx, std::int64_t id, bool allow_published) {
  Result<std::int64_t> n = pool_.Exec(ctx, kDelete, id, allow_published);
  if (!n) return Fail(n.error());
  // As with the status change, false means missing or public without permission.
  return *n > 0;
}

Result<std::string> ScenariosRepo::GetStoryByScenarioID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kGetStory, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
  return row->Get<std::string>(0);
}

// Replaces the whole text without reading the old one, so a change computed from an earlier read
// can overwrite another's work; EditStoryByScenarioID avoids that.
Result<void> ScenariosRepo::UpdateStoryByScenarioID(const Context& ctx, std::int64_t id, const std::string& story) {
  return NeedRow(pool_.Exec(ctx, kUpdateStory, story, id));
}

// Two edits of one scenario run in turn: the second waits at the lock until the first transaction
// ends, then by default reads the text that one committed, so neither change is lost.
Result<void> ScenariosRepo::EditStoryByScenarioID(const Context& ctx, std::int64_t id, const StoryEdit& edit) {
  return pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<void> {
    // This must run on tx, not on pool_: the lock lasts only as long as the transaction that took
    // it, and has to hold until the update below.
    Result<pg::Row> row = tx.QueryRow(ctx, kLockStory, id);
    if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
    Result<std::string> story = row->Get<std::string>(0);
    if (!story) return Fail(story.error());
    // The callback runs with the row locked, so a slow one delays other writes to this scenario.
    // If it fails, the return comes before the update and the story is not written.
    Result<std::string> changed = edit(*story);
    if (!changed) return Fail(changed.error());
    return NeedRow(tx.Exec(ctx, kUpdateStory, *changed, id));
  });
}

}  // namespace quillmoor::repos
