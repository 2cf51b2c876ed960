#include "internal/repos/scenarios_repo/scenarios_repo.h"

namespace quillmoor::repos {
namespace {

using namespace scenarios_sql;

// The select list of the reads, with is_deleted as a twelfth column when with_deleted is set.
Result<Scenario> ReadScenario(const pg::Row& row, bool with_deleted) {
  Scenario s;
  std::optional<std::int64_t> author_id;
  std::optional<std::string> author_name;
  Result<void> scanned = with_deleted
                             ? row.Scan(s.ID, s.Name, s.Description, s.Image, s.Scenario, author_id, author_name,
                                        s.Status, s.UpdatedAt, s.CreatedAt, s.PublishedAt, s.IsDeleted)
                             : row.Scan(s.ID, s.Name, s.Description, s.Image, s.Scenario, author_id, author_name,
                                        s.Status, s.UpdatedAt, s.CreatedAt, s.PublishedAt);
  if (!scanned) return Fail(scanned.error());
  if (author_id && author_name) {
    s.Author = User{};
    s.Author->ID = *author_id;
    s.Author->Username = std::move(*author_name);
  }
  return s;
}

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

Result<std::vector<Scenario>> ScenariosRepo::GetScenariosByAuthorID(const Context& ctx, std::int64_t author_id) {
  return ReadList(pool_.Query(ctx, kByAuthor, author_id));
}

Result<std::vector<Scenario>> ScenariosRepo::GetScenariosByStatus(const Context& ctx, const std::string& status) {
  return ReadList(pool_.Query(ctx, kByStatus, status));
}

Result<Scenario> ScenariosRepo::GetScenarioByID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kByID, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
  return ReadScenario(*row, true);
}

Result<void> ScenariosRepo::UpdateScenarioByID(const Context& ctx, std::int64_t id, const std::string& name,
                                               const std::string& description, const std::string& image) {
  return NeedRow(pool_.Exec(ctx, kUpdate, name, description, image, id));
}

Result<bool> ScenariosRepo::UpdateScenarioStatusByID(const Context& ctx, std::int64_t id, const std::string& status,
                                                     bool allow_published) {
  Result<std::int64_t> n = pool_.Exec(ctx, kUpdateStatus, status, id, allow_published);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<bool> ScenariosRepo::DeleteScenarioByID(const Context& ctx, std::int64_t id, bool allow_published) {
  Result<std::int64_t> n = pool_.Exec(ctx, kDelete, id, allow_published);
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<std::string> ScenariosRepo::GetStoryByScenarioID(const Context& ctx, std::int64_t id) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kGetStory, id);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
  return row->Get<std::string>(0);
}

Result<void> ScenariosRepo::UpdateStoryByScenarioID(const Context& ctx, std::int64_t id, const std::string& story) {
  return NeedRow(pool_.Exec(ctx, kUpdateStory, story, id));
}

Result<void> ScenariosRepo::EditStoryByScenarioID(const Context& ctx, std::int64_t id, const StoryEdit& edit) {
  return pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<void> {
    Result<pg::Row> row = tx.QueryRow(ctx, kLockStory, id);
    if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrScenarioNotFound : row.error());
    Result<std::string> story = row->Get<std::string>(0);
    if (!story) return Fail(story.error());
    Result<std::string> changed = edit(*story);
    if (!changed) return Fail(changed.error());
    return NeedRow(tx.Exec(ctx, kUpdateStory, *changed, id));
  });
}

}  // namespace quillmoor::repos
