// The scenario service: where authors create and edit scenarios and where the rest of the
// system reads them. It decides who may change a scenario, keeps published scenarios from
// being withdrawn or deleted by their authors, keeps place and question codes unique, and
// turns stored file names into the URLs clients see (and back).
//
//   read:  record ──MapScenarioLight / mapStory──▶ Scenario (cover and story files as URLs)
//   edit:  getScenarioForChange ─▶ EditStoryByScenarioID{ parse, prefix, change, strip the
//          prefix, normalizeStory, serialise } ─▶ one write under the row's lock
//   export: getScenarioForChange ─▶ Pack(files fetched from the file store)
//   import: Unpack ─▶ store each referenced file under a fresh name ─▶ normalizeStory ─▶
//           the scenario check ─▶ AddScenario, UpdateScenarioByID, UpdateStoryByScenarioID; on
//           any failure the files stored are deleted and a row made is soft-deleted
//   check:  stored story (storage names) ─▶ IScenarioChecker, files looked up in the file store
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/file_storage/file_storage.h"
#include "internal/modules/limits/limits.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/scenario_archive/scenario_archive.h"
#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/modules/story/story.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/repos/records/records.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"

namespace quillmoor::scenarios_service {

inline const Error ErrScenarioNotOwner =
    Error::New("Сценарий принадлежит другому пользователю", Code::kPermissionDenied);
inline const Error ErrScenarioPublished = Error::New(
    "Опубликованный сценарий нельзя снять с публикации или удалить: исключительное право отчуждено Оператору",
    Code::kFailedPrecondition);
inline const Error ErrPlaceCodeExists = Error::New("Такой код точки уже существует", Code::kAlreadyExists);
inline const Error ErrQuestionCodeExists = Error::New("Такой код вопроса уже существует", Code::kAlreadyExists);
using repos::ErrScenarioNotFound;

// Refusals of what is too long to store (limits.h); nothing is written when one is given.
inline const Error ErrScenarioNameTooLong = limits::TooLong("Название сценария", limits::kNameChars);
inline const Error ErrDescriptionTooLong = limits::TooLong("Описание сценария", limits::kDescriptionChars);
inline const Error ErrFileReferenceTooLong = limits::TooLong("Ссылка на файл", limits::kFileReferenceChars);
inline const Error ErrPlaceCodeTooLong = limits::TooLong("Код точки", limits::kCodeChars);
inline const Error ErrPlaceNameTooLong = limits::TooLong("Название точки", limits::kNameChars);
inline const Error ErrPlaceTextTooLong = limits::TooLong("Текст точки", limits::kTextChars);
inline const Error ErrDoorCodeTooLong = limits::TooLong("Код двери", limits::kCodeChars);
inline const Error ErrDoorNameTooLong = limits::TooLong("Название двери", limits::kNameChars);
inline const Error ErrKeyNameTooLong = limits::TooLong("Название ключа", limits::kNameChars);
inline const Error ErrEvidenceNameTooLong = limits::TooLong("Название улики", limits::kNameChars);
inline const Error ErrIntroTextTooLong = limits::TooLong("Текст введения", limits::kTextChars);
inline const Error ErrQuestionCodeTooLong = limits::TooLong("Код вопроса", limits::kCodeChars);
inline const Error ErrQuestionTextTooLong = limits::TooLong("Текст вопроса", limits::kTextChars);
inline const Error ErrQuestionAnswerTooLong = limits::TooLong("Ответ на вопрос", limits::kTextChars);
inline const Error ErrTooManyQuestions =
    Error::New("В истории сценария может быть не больше " + std::to_string(limits::kStoryQuestions) + " вопросов",
               Code::kInvalidArgument);
inline const Error ErrArchiveFileNameTooLong = Error::New(
    "Имя файла в архиве слишком длинное: ключ в хранилище больше " + std::to_string(limits::kFileKeyBytes) + " байт",
    Code::kInvalidArgument);
inline const Error ErrStoryTooLarge =
    Error::New("История сценария больше " + std::to_string(limits::kStoryBytes >> 20) + " МиБ", Code::kInvalidArgument);

inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusPublic = "public";

// A scenario as the service hands it out. Image is always set (the cover's URL); Story only in
// the full view, with its file references as URLs.
struct Scenario {
  std::int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Image;
  std::optional<story::Story> Story;
  std::optional<repos::User> Author;  // ID and Username only
  std::string Status;
  repos::Timestamp UpdatedAt{};
  repos::Timestamp CreatedAt{};
  std::optional<repos::Timestamp> PublishedAt;
  bool IsDeleted = false;
};

// A scenario made from an archive: its id and what the scenario check finds in it.
struct ImportedScenario {
  std::int64_t ID = 0;
  std::vector<scenario_check::Finding> Findings;
};

// An exported scenario: the ZIP file and the scenario's name.
struct ScenarioArchiveFile {
  std::string Data;
  std::string Name;
};

// Holds references to its store, cleaner, file store, archive and checker (which outlive it) and the
// file domain; no mutable state, so one instance serves every thread.
// The two rules that turn stored file names into URLs, shared with the game service's views.
// A cover: domain and the stored name, or "question.png" when there is none (no prefix test).
std::string CoverURL(std::string_view domain, const std::optional<std::string>& image);
// A story or evidence file: empty, already prefixed and absolute http(s) references stay as
// they are; any other gets the domain in front.
std::string PrefixDomain(std::string_view domain, std::string_view reference);

class ScenarioService {
 public:
  ScenarioService(repos::IScenariosRepo& scenariosRepo, const cleaner::ICleaner& cleaner,
                  file_storage::IFileStorage& fileStorage, const scenario_archive::IScenarioArchive& scenarioArchive,
                  const scenario_check::IScenarioChecker& checker, std::string domain,
                  std::shared_ptr<password_generator::IRandomSource> random =
                      std::make_shared<password_generator::SystemRandomSource>());

  // ---- reading: no ownership check; the callers decide who may see what ----

  // The author's scenarios that are not deleted, newest first, without stories.
  Result<std::vector<Scenario>> GetScenariosByAuthorID(const Context& ctx, std::int64_t authorId);
  // Every public scenario that is not deleted, newest first, without stories.
  Result<std::vector<Scenario>> GetScenariosCatalog(const Context& ctx);
  // One scenario, deleted or not, never with its story.
  Result<Scenario> GetScenarioByID(const Context& ctx, std::int64_t id);
  // One scenario, deleted or not, with its story (file references as URLs). An unreadable
  // story text fails with the parser's message.
  Result<Scenario> GetFullScenarioByID(const Context& ctx, std::int64_t id);
  // The scenario check of one scenario, deleted or not, on its story as stored; like the full
  // view it checks no ownership. Each file the check asks about is looked up in the file store
  // once. A lookup that fails otherwise than by the store having no such object fails the call
  // with that error: a store that cannot be asked is no proof that a file is missing.
  Result<std::vector<scenario_check::Finding>> CheckScenarioByID(const Context& ctx, std::int64_t id);
  // A stored story text as the full view reads it (file references as URLs, empty evidence
  // kinds filled), for a caller that already holds the record.
  Result<story::Story> getStory(std::string_view text) const;

  // ---- changes: each but AddScenario passes the change check first ----

  Result<std::int64_t> AddScenario(const Context& ctx, const std::string& name, std::int64_t authorId);
  Result<void> UpdateScenarioByID(const Context& ctx, std::int64_t id, const std::string& name,
                                  const std::string& description, const std::string& image, std::int64_t actorId,
                                  bool isAdmin);
  // An author may publish (again: a no-op) but not withdraw; an administrator may do both.
  Result<void> UpdateScenarioStatusByID(const Context& ctx, std::int64_t id, const std::string& status,
                                        std::int64_t actorId, bool isAdmin);
  // Soft deletion: authors delete drafts only, administrators anything.
  Result<void> DeleteScenarioByID(const Context& ctx, std::int64_t id, std::int64_t actorId, bool isAdmin);

  // Story edits. A place is added before all others, a question after all others. Update and
  // delete act on the first place (question) whose code equals code byte for byte; when there
  // is none the story is saved unchanged. Overlapping edits of one scenario run one after the
  // other, so none is lost.
  Result<void> AddScenarioPlace(const Context& ctx, std::int64_t id, const story::Place& place, std::int64_t actorId,
                                bool isAdmin);
  Result<void> UpdateScenarioPlace(const Context& ctx, std::int64_t id, const std::string& code,
                                   const story::Place& place, std::int64_t actorId, bool isAdmin);
  Result<void> DeleteScenarioPlace(const Context& ctx, std::int64_t id, const std::string& code, std::int64_t actorId,
                                   bool isAdmin);
  // nullopt removes the introduction.
  Result<void> UpdateScenarioIntro(const Context& ctx, std::int64_t id,
                                   const std::optional<story::Introduction>& introduction, std::int64_t actorId,
                                   bool isAdmin);
  Result<void> AddScenarioQuestion(const Context& ctx, std::int64_t id, const story::Question& question,
                                   std::int64_t actorId, bool isAdmin);
  Result<void> UpdateScenarioQuestion(const Context& ctx, std::int64_t id, const std::string& code,
                                      const story::Question& question, std::int64_t actorId, bool isAdmin);
  Result<void> DeleteScenarioQuestion(const Context& ctx, std::int64_t id, const std::string& code,
                                      std::int64_t actorId, bool isAdmin);

  // ---- archives ----

  // The archive of a scenario the actor may change, with every file its cover and story name.
  Result<ScenarioArchiveFile> DownloadArchive(const Context& ctx, std::int64_t id, std::int64_t actorId, bool isAdmin);
  // A new draft of authorId from an archive: its id and the findings of the scenario check on
  // its story. Each file a reference names is stored once under a fresh name before the
  // scenario is written. A failed import leaves nothing visible: the files it stored are
  // deleted and a row it made is soft-deleted. A file lookup of the check that fails fails the
  // import in the same way, before anything is written.
  Result<ImportedScenario> UploadArchive(const Context& ctx, std::string_view archive, std::int64_t authorId);

  // The short view of a record: the cover as a URL, no story.
  Scenario MapScenarioLight(const repos::Scenario& record) const;
  // The cover's URL: the domain and the stored name, or "question.png" when there is none.
  std::string mapImage(const std::optional<std::string>& image) const;
  // A story file reference as a URL: empty, already prefixed and absolute http(s) references
  // stay as they are; any other gets the domain in front.
  std::string prefixDomain(std::string_view reference) const;

 private:
  // The record to change: ErrScenarioNotFound when missing or deleted (for administrators
  // too), ErrScenarioNotOwner unless isAdmin or the actor is the author.
  Result<repos::Scenario> getScenarioForChange(const Context& ctx, std::int64_t id, std::int64_t actorId, bool isAdmin);
  // The story text to store: the domain removed from file references, then normalizeStory.
  Result<std::string> updateStory(story::Story story) const;
  // The change check, then read, change and write the story under the row's lock.
  template <typename Change>
  Result<void> editStory(const Context& ctx, std::int64_t id, std::int64_t actorId, bool isAdmin, Change change);
  // The findings of a story with storage names; the files named in stored are known to exist.
  Result<std::vector<scenario_check::Finding>> checkStory(const Context& ctx, const story::Story& story,
                                                          const std::vector<std::string>& stored);

  repos::IScenariosRepo& scenariosRepo_;
  [[maybe_unused]] const cleaner::ICleaner& cleaner_;
  // Deletes what a failed import stored and soft-deletes the row it made (0: none). Runs on a
  // context of its own: a caller that gave up is the likeliest cause of the failure.
  void undoImport(const std::vector<std::string>& stored, std::int64_t id);

  file_storage::IFileStorage& fileStorage_;
  const scenario_archive::IScenarioArchive& scenarioArchive_;
  const scenario_check::IScenarioChecker& checker_;
  std::string domain_;
  std::shared_ptr<password_generator::IRandomSource> random_;
};

// The first field of each kind over its limit (limits.h), or success; CheckStory also counts
// the questions. The story's total size is the save's to check, on its stored text.
Result<void> CheckPlace(const story::Place& place);
Result<void> CheckIntroduction(const story::Introduction& introduction);
Result<void> CheckQuestion(const story::Question& question);
Result<void> CheckStory(const story::Story& story);
// The scenario's own fields, as UpdateScenarioByID takes them.
Result<void> CheckScenarioFields(std::string_view name, std::string_view description, std::string_view image);

// The stored form of a story, or the first broken rule: place codes unique byte for byte
// (an empty code counts), then places without a code dropped, evidence kinds that are not
// "pdf", "audio" or "image" derived from the file name; the same uniqueness and dropping for
// question codes. Serialised as compact JSON.
Result<std::string> normalizeStory(story::Story story);

}  // namespace quillmoor::scenarios_service
