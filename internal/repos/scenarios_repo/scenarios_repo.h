// Scenarios: authored stories with their publication state. Rows are soft-deleted only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

// Turns the stored story text into the text to store; an error leaves the story unchanged.
using StoryEdit = std::function<Result<std::string>(const std::string& story)>;

class IScenariosRepo {
 public:
  virtual ~IScenariosRepo() = default;
  // A new draft with an empty story object; returns its id.
  virtual Result<std::int64_t> AddScenario(const Context& ctx, const std::string& name, std::int64_t author_id) = 0;
  // Not soft-deleted, newest first, within bounds; without stories (Scenario empty).
  virtual Result<std::vector<Scenario>> GetScenariosByAuthorID(const Context& ctx, std::int64_t author_id,
                                                               const ListBounds& bounds) = 0;
  virtual Result<std::vector<Scenario>> GetScenariosByStatus(const Context& ctx, const std::string& status,
                                                             const ListBounds& bounds) = 0;
  // Soft-deleted or not (IsDeleted tells); ErrScenarioNotFound when there is no row.
  virtual Result<Scenario> GetScenarioByID(const Context& ctx, std::int64_t id) = 0;
  // The story text and the row's version, read together, soft-deleted or not;
  // ErrScenarioNotFound when there is no row.
  virtual Result<VersionedStory> GetVersionedStoryByID(const Context& ctx, std::int64_t id) = 0;
  // ErrScenarioNotFound when there is no row; empty texts are stored as empty texts.
  virtual Result<void> UpdateScenarioByID(const Context& ctx, std::int64_t id, const std::string& name,
                                          const std::string& description, const std::string& image) = 0;
  // Changes the status unless the row is public and allow_published is false; the first move
  // to "public" stamps published_at. Returns whether a row changed.
  virtual Result<bool> UpdateScenarioStatusByID(const Context& ctx, std::int64_t id, const std::string& status,
                                                bool allow_published) = 0;
  // Marks the row deleted unless it is public and allow_published is false. Returns whether a
  // row changed.
  virtual Result<bool> DeleteScenarioByID(const Context& ctx, std::int64_t id, bool allow_published) = 0;
  // The story text, soft-deleted or not; ErrScenarioNotFound when there is no row.
  virtual Result<std::string> GetStoryByScenarioID(const Context& ctx, std::int64_t id) = 0;
  // ErrScenarioNotFound when there is no row.
  virtual Result<void> UpdateStoryByScenarioID(const Context& ctx, std::int64_t id, const std::string& story) = 0;
  // Read, change and write of the story in one transaction that holds the row's lock, so that
  // overlapping edits of one scenario run one after the other and none is lost. edit runs while
  // the lock is held (it must not wait on another pool connection); its error rolls back and is
  // returned as it is. ErrScenarioNotFound when there is no row.
  virtual Result<void> EditStoryByScenarioID(const Context& ctx, std::int64_t id, const StoryEdit& edit) = 0;
};

// Holds only the pool; safe for concurrent use.
class ScenariosRepo final : public IScenariosRepo {
 public:
  explicit ScenariosRepo(pg::Pool& pool) : pool_(pool) {}

  Result<std::int64_t> AddScenario(const Context& ctx, const std::string& name, std::int64_t author_id) override;
  Result<std::vector<Scenario>> GetScenariosByAuthorID(const Context& ctx, std::int64_t author_id,
                                                       const ListBounds& bounds) override;
  Result<std::vector<Scenario>> GetScenariosByStatus(const Context& ctx, const std::string& status,
                                                     const ListBounds& bounds) override;
  Result<Scenario> GetScenarioByID(const Context& ctx, std::int64_t id) override;
  Result<VersionedStory> GetVersionedStoryByID(const Context& ctx, std::int64_t id) override;
  Result<void> UpdateScenarioByID(const Context& ctx, std::int64_t id, const std::string& name,
                                  const std::string& description, const std::string& image) override;
  Result<bool> UpdateScenarioStatusByID(const Context& ctx, std::int64_t id, const std::string& status,
                                        bool allow_published) override;
  Result<bool> DeleteScenarioByID(const Context& ctx, std::int64_t id, bool allow_published) override;
  Result<std::string> GetStoryByScenarioID(const Context& ctx, std::int64_t id) override;
  Result<void> UpdateStoryByScenarioID(const Context& ctx, std::int64_t id, const std::string& story) override;
  Result<void> EditStoryByScenarioID(const Context& ctx, std::int64_t id, const StoryEdit& edit) override;

 private:
  pg::Pool& pool_;
};

}  // namespace quillmoor::repos
