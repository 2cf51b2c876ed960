/*
 * Reads, edits, checks, imports and exports scenarios, whose stories are kept as text in the
 * scenario repository and whose files sit in a file store under short storage names. Reads put the
 * file domain in front of those names, and edits take it off again before the story is written
 * back. A change goes through getScenarioForChange for the rights and, when it touches the story,
 * through editStory, which parses, alters, normalises and measures the text inside the
 * repository's callback. An archive import stores files first and the row after them, so a failure
 * past the first stored file runs undoImport. Failures travel back as Result values, and the first
 * one ends the operation.
 */
#include "internal/services/scenarios_service/scenarios_service.h"

#include "internal/modules/string_tools/quote.h"
#include "internal/platform/mime/types.h"
#include "internal/platform/text.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <unordered_set>
#include <utility>

namespace quillmoor::scenarios_service {
namespace {

// PrefixDomain uses this to leave files on other hosts alone. Only the two web schemes count, so a
// path such as "/img/a.png" is still treated as a storage name and gets the domain.
bool IsAbsoluteURL(std::string_view reference) {
  return StartsWithFold(reference, "http://") || StartsWithFold(reference, "https://");
}

// Calls f on every file reference of a story: place images, evidence files, the introduction's
// audio.
template <typename F>
void ForEachFile(story::Story& s, F&& f) {
  // f receives the story's own string, so assigning to it rewrites the story in place. Empty
  // references are passed too, and f has to leave them meaningful.
  for (story::Place& p : s.Places) {
    f(p.Image);
    for (story::Application& a : p.Applications) f(a.Image);
  }
  if (s.Introduction) f(s.Introduction->Audio);
}

// Fails with duplicate when two elements share a code, else drops those with an empty code.
template <typename T>
Result<void> UniqueCodes(std::vector<T>& items, const Error& duplicate) {
  // The set holds views into the items' own codes, so the vector must not change until the loop
  // has ended. That is why the empty codes are erased only afterwards.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const T& item : items) {
    // An empty code counts like any other here: one element without a code is dropped below, but
    // two of them fail as duplicates.
    if (!seen.insert(item.Code).second) return Fail(duplicate);
  }
  std::erase_if(items, [](const T& item) { return item.Code.empty(); });
  return {};
}

// The first element whose code is code byte for byte, or end.
template <typename T>
typename std::vector<T>::iterator FindCode(std::vector<T>& items, const std::string& code) {
  // Codes can repeat in a story that has not been through UniqueCodes yet, and then only the first
  // match is edited or deleted.
  return std::find_if(items.begin(), items.end(), [&](const T& item) { return item.Code == code; });
}

using limits::CheckChars;

// Shared by CheckPlace for the keys of a place and the keys of each of its doors, so both get the
// same limit and the same error.
Result<void> CheckKeys(const std::vector<story::Key>& keys) {
  for (const story::Key& k : keys) {
    if (Result<void> r = CheckChars(k.Name, limits::kNameChars, ErrKeyNameTooLong); !r) return r;
  }
  return {};
}

// What a list of scenarios holds at most (limits.h).
constexpr repos::ListBounds kListBounds{.Rows = limits::kScenarioListRows,
                                        .DescriptionChars = limits::kDescriptionChars};

// The bound of the clean-up after a failed import.
constexpr std::chrono::seconds kUndoTimeout{30};

// Case matters: "PDF" is not a kind, and neither is the empty text. normalizeStory replaces such
// values with a kind worked out from the file reference.
bool IsFileKind(std::string_view kind) { return kind == "pdf" || kind == "audio" || kind == "image"; }

// The checker's question about a file, answered from the file store (a name under the file
// domain is the object after it); the checker asks once per name. Names in known (files just
// stored) are not asked. The question takes only yes or no, so a lookup that fails is kept and
// answered yes, which makes up no finding; Failure hands it back after the check, and nothing
// more is asked of a store that has failed once.
class FileLookup {
 public:
  // The context, the store and the domain's characters are borrowed, so a lookup must not outlive
  // the call that made it. The known names are copied.
  FileLookup(const Context& ctx, file_storage::IFileStorage& store, std::string_view domain,
             const std::vector<std::string>& known)
      : ctx_(ctx), store_(store), domain_(domain), known_(known.begin(), known.end()) {}

  bool Exists(std::string_view reference) {
    std::string_view name = reference;
    // A reference equal to the domain plus "a.png" is looked up as "a.png". Other references,
    // including those on other hosts, go to the store unchanged.
    if (!domain_.empty() && name.starts_with(domain_)) name.remove_prefix(domain_.size());
    // Known names come first so that an import does not ask about files it has just put. After a
    // failure this line answers yes without touching the store.
    if (known_.contains(name) || failure_) return true;
    Result<bool> found = store_.Exists(ctx_, name);
    if (!found) {
      // Not a Wrap format: the name comes from the author and may hold "%w".
      const Error& cause = found.error();
      failure_ =
          Wrap("%w", cause).WithText("не удалось проверить файл " + string_tools::Quote(name) + ": " + cause.Text());
      return true;
    }
    return *found;
  }

  // Must be read after the check has run, since the answers given after a failure are placeholders
  // and the findings built on them may be incomplete.
  Result<void> Failure() const {
    if (failure_) return Fail(*failure_);
    return {};
  }

 private:
  const Context& ctx_;
  file_storage::IFileStorage& store_;
  std::string_view domain_;
  // The transparent comparator lets contains take a string_view without building a string for each
  // question.
  const std::set<std::string, std::less<>> known_;
  std::optional<Error> failure_;
};

}  // namespace

// The repository, file store, archive and checker are interfaces held by reference, so they must
// outlive the service. The domain is owned, and the random source is shared with whoever else
// holds it.
ScenarioService::ScenarioService(repos::IScenariosRepo& scenariosRepo, const cleaner::ICleaner& cleaner,
                                 file_storage::IFileStorage& fileStorage,
                                 const scenario_archive::IScenarioArchive& scenarioArchive,
                                 const scenario_check::IScenarioChecker& checker, std::string domain,
                                 std::shared_ptr<password_generator::IRandomSource> random)
    : scenariosRepo_(scenariosRepo),
      cleaner_(cleaner),
      fileStorage_(fileStorage),
      scenarioArchive_(scenarioArchive),
      checker_(checker),
      domain_(std::move(domain)),
      random_(std::move(random)) {}

// ---- reading -----------------------------------------------------------------------------------

std::string CoverURL(std::string_view domain, const std::optional<std::string>& image) {
  // A missing cover and an empty one both give the placeholder picture, which is therefore
  // expected under the same domain as the uploaded files.
  return std::string(domain) + (image && !image->empty() ? *image : std::string("question.png"));
}

std::string PrefixDomain(std::string_view domain, std::string_view reference) {
  // Empty text stays empty, or a place without a picture would get the bare domain as its image.
  // The prefix test makes a second call harmless, and with an empty domain it matches everything,
  // so references pass through unchanged.
  if (reference.empty() || reference.starts_with(domain) || IsAbsoluteURL(reference)) return std::string(reference);
  return std::string(domain) + std::string(reference);
}

std::string ScenarioService::mapImage(const std::optional<std::string>& image) const {
  return CoverURL(domain_, image);
}

std::string ScenarioService::prefixDomain(std::string_view reference) const { return PrefixDomain(domain_, reference); }

// Leaves Story at its default, so lists and single light reads never parse the story text and
// still work when that text is malformed.
Scenario ScenarioService::MapScenarioLight(const repos::Scenario& record) const {
  Scenario s;
  s.ID = record.ID;
  s.Name = record.Name;
  s.Description = record.Description;
  s.Image = mapImage(record.Image);
  s.Author = record.Author;
  s.Status = record.Status;
  s.UpdatedAt = record.UpdatedAt;
  s.CreatedAt = record.CreatedAt;
  s.PublishedAt = record.PublishedAt;
  s.IsDeleted = record.IsDeleted;
  return s;
}

// The form shown to readers: storage names become full references and missing file kinds are
// filled in. updateStory reverses the first step before anything is written.
Result<story::Story> ScenarioService::getStory(std::string_view text) const {
  Result<story::Story> s = story::Parse(text);
  if (!s) return Fail(s.error());
  ForEachFile(*s, [&](std::string& reference) { reference = prefixDomain(reference); });
  for (story::Place& p : s->Places) {
    for (story::Application& a : p.Applications) {
      // Only an empty kind is filled here. An unknown non-empty one is shown as stored until the
      // next edit, when normalizeStory replaces it.
      if (a.FileType.empty()) a.FileType = file_storage::FileType(a.Image);
    }
  }
  return s;
}

// The bounds go to the repository with the query, so limits on rows and description length apply
// there and not in this loop.
Result<std::vector<Scenario>> ScenarioService::GetScenariosByAuthorID(const Context& ctx, std::int64_t authorId) {
  Result<std::vector<repos::Scenario>> records = scenariosRepo_.GetScenariosByAuthorID(ctx, authorId, kListBounds);
  if (!records) return Fail(records.error());
  std::vector<Scenario> out;
  out.reserve(records->size());
  for (const repos::Scenario& r : *records) out.push_back(MapScenarioLight(r));
  return out;
}

// Only scenarios in the public status are asked for, under the same bounds as an author's own
// list.
Result<std::vector<Scenario>> ScenarioService::GetScenariosCatalog(const Context& ctx) {
  Result<std::vector<repos::Scenario>> records =
      scenariosRepo_.GetScenariosByStatus(ctx, std::string(kStatusPublic), kListBounds);
  if (!records) return Fail(records.error());
  std::vector<Scenario> out;
  out.reserve(records->size());
  for (const repos::Scenario& r : *records) out.push_back(MapScenarioLight(r));
  return out;
}

Result<Scenario> ScenarioService::GetScenarioByID(const Context& ctx, std::int64_t id) {
  Result<repos::Scenario> record = scenariosRepo_.GetScenarioByID(ctx, id);
  if (!record) return Fail(record.error());
  return MapScenarioLight(*record);
}

// Unlike GetScenarioByID, this fails as a whole when the story text does not parse, so a caller
// that needs only the name or status should use the light read.
Result<Scenario> ScenarioService::GetFullScenarioByID(const Context& ctx, std::int64_t id) {
  Result<repos::Scenario> record = scenariosRepo_.GetScenarioByID(ctx, id);
  if (!record) return Fail(record.error());
  Result<story::Story> s = getStory(record->Scenario);
  if (!s) return Fail(s.error());
  Scenario out = MapScenarioLight(*record);
  out.Story = std::move(*s);
  return out;
}

// ---- the scenario check ------------------------------------------------------------------------

Result<std::vector<scenario_check::Finding>> ScenarioService::CheckScenarioByID(const Context& ctx, std::int64_t id) {
  Result<repos::Scenario> record = scenariosRepo_.GetScenarioByID(ctx, id);
  if (!record) return Fail(record.error());
  // As stored, not as the full view reads it: files are looked up by their storage names.
  Result<story::Story> story = story::Parse(record->Scenario);
  if (!story) return Fail(story.error());
  // No names are passed as already stored, so each file the checker asks about is looked up in the
  // store until a lookup fails.
  return checkStory(ctx, *story, {});
}

// The checker can't report a failed lookup itself, so the failure is fetched from the lookup
// afterwards and replaces the findings. An import passes its fresh file names in stored to spare
// those questions.
Result<std::vector<scenario_check::Finding>> ScenarioService::checkStory(const Context& ctx, const story::Story& story,
                                                                         const std::vector<std::string>& stored) {
  FileLookup lookup(ctx, fileStorage_, domain_, stored);
  const scenario_check::FileExists files = [&lookup](std::string_view name) { return lookup.Exists(name); };
  std::vector<scenario_check::Finding> findings = checker_.Check(story, &files);
  if (Result<void> looked = lookup.Failure(); !looked) return Fail(looked.error());
  return findings;
}

// ---- changes -----------------------------------------------------------------------------------

Result<repos::Scenario> ScenarioService::getScenarioForChange(const Context& ctx, std::int64_t id, std::int64_t actorId,
                                                              bool isAdmin) {
  Result<repos::Scenario> record = scenariosRepo_.GetScenarioByID(ctx, id);
  if (!record) return Fail(record.error());
  // A deleted scenario is reported as missing before ownership is looked at, so even an
  // administrator can't change it through this service.
  if (record->IsDeleted) return Fail(ErrScenarioNotFound);
  // A record without an author belongs to nobody, so only an administrator may change it. The test
  // for a missing author has to come first because the author is dereferenced next.
  if (!isAdmin && (!record->Author || record->Author->ID != actorId)) return Fail(ErrScenarioNotOwner);
  return record;
}

// Creates a scenario from a name alone. Description, cover and story are set by later calls.
Result<std::int64_t> ScenarioService::AddScenario(const Context& ctx, const std::string& name, std::int64_t authorId) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrScenarioNameTooLong); !r) return Fail(r.error());
  return scenariosRepo_.AddScenario(ctx, name, authorId);
}

Result<void> ScenarioService::UpdateScenarioByID(const Context& ctx, std::int64_t id, const std::string& name,
                                                 const std::string& description, const std::string& image,
                                                 std::int64_t actorId, bool isAdmin) {
  // The limits need no database, so oversized input is refused before the record is read.
  if (Result<void> r = CheckScenarioFields(name, description, image); !r) return r;
  if (Result<repos::Scenario> r = getScenarioForChange(ctx, id, actorId, isAdmin); !r) return Fail(r.error());
  return scenariosRepo_.UpdateScenarioByID(ctx, id, name, description, image);
}

Result<void> ScenarioService::UpdateScenarioStatusByID(const Context& ctx, std::int64_t id, const std::string& status,
                                                       std::int64_t actorId, bool isAdmin) {
  Result<repos::Scenario> record = getScenarioForChange(ctx, id, actorId, isAdmin);
  if (!record) return Fail(record.error());
  // For an author, publishing is final. Asking to publish an already public scenario succeeds
  // without a write, so a repeated request is harmless, while any other status is refused.
  if (!isAdmin && record->Status == kStatusPublic) {
    if (status == kStatusPublic) return {};
    return Fail(ErrScenarioPublished);
  }
  // The administrator flag goes along because the repository makes the decision again at the
  // moment of writing. The check above works on a record read earlier, which may be stale by now.
  Result<bool> changed = scenariosRepo_.UpdateScenarioStatusByID(ctx, id, status, isAdmin);
  if (!changed) return Fail(changed.error());
  // Nothing changed: the scenario was published after the check above.
  if (!*changed) return Fail(ErrScenarioPublished);
  return {};
}

Result<void> ScenarioService::DeleteScenarioByID(const Context& ctx, std::int64_t id, std::int64_t actorId,
                                                 bool isAdmin) {
  if (Result<repos::Scenario> r = getScenarioForChange(ctx, id, actorId, isAdmin); !r) return Fail(r.error());
  Result<bool> changed = scenariosRepo_.DeleteScenarioByID(ctx, id, isAdmin);
  if (!changed) return Fail(changed.error());
  // False means that the repository declined because the scenario is published, which can happen
  // only to a caller without administrator rights.
  if (!*changed) return Fail(ErrScenarioPublished);
  return {};
}

// ---- limits ------------------------------------------------------------------------------------

Result<void> CheckPlace(const story::Place& place) {
  using limits::kCodeChars, limits::kFileReferenceChars, limits::kNameChars;
  // The first text over its limit decides the error, so the order of these checks sets which
  // message an author sees when several are too long.
  if (Result<void> r = CheckChars(place.Code, kCodeChars, ErrPlaceCodeTooLong); !r) return r;
  if (Result<void> r = CheckChars(place.Name, kNameChars, ErrPlaceNameTooLong); !r) return r;
  if (Result<void> r = CheckChars(place.Text, limits::kTextChars, ErrPlaceTextTooLong); !r) return r;
  if (Result<void> r = CheckChars(place.Image, kFileReferenceChars, ErrFileReferenceTooLong); !r) return r;
  for (const story::Application& a : place.Applications) {
    if (Result<void> r = CheckChars(a.Name, kNameChars, ErrEvidenceNameTooLong); !r) return r;
    if (Result<void> r = CheckChars(a.Image, kFileReferenceChars, ErrFileReferenceTooLong); !r) return r;
  }
  // A door carries keys of its own, checked here with the door. The keys of the place itself come
  // last.
  for (const story::Door& d : place.Doors) {
    if (Result<void> r = CheckChars(d.Code, kCodeChars, ErrDoorCodeTooLong); !r) return r;
    if (Result<void> r = CheckChars(d.Name, kNameChars, ErrDoorNameTooLong); !r) return r;
    if (Result<void> r = CheckKeys(d.Keys); !r) return r;
  }
  return CheckKeys(place.Keys);
}

// The audio is a file reference and shares the error used for images, not one of its own.
Result<void> CheckIntroduction(const story::Introduction& introduction) {
  if (Result<void> r = CheckChars(introduction.Text, limits::kTextChars, ErrIntroTextTooLong); !r) return r;
  return CheckChars(introduction.Audio, limits::kFileReferenceChars, ErrFileReferenceTooLong);
}

Result<void> CheckQuestion(const story::Question& question) {
  if (Result<void> r = CheckChars(question.Code, limits::kCodeChars, ErrQuestionCodeTooLong); !r) return r;
  if (Result<void> r = CheckChars(question.Text, limits::kTextChars, ErrQuestionTextTooLong); !r) return r;
  return CheckChars(question.Answer, limits::kTextChars, ErrQuestionAnswerTooLong);
}

// Used for imports, where a whole story arrives at once. Single edits call the check for the one
// part they bring.
Result<void> CheckStory(const story::Story& story) {
  if (story.Introduction) {
    if (Result<void> r = CheckIntroduction(*story.Introduction); !r) return r;
  }
  for (const story::Place& p : story.Places) {
    if (Result<void> r = CheckPlace(p); !r) return r;
  }
  // The count is tested before the questions themselves, so an overlong list is refused without
  // walking it.
  if (story.Questions.size() > limits::kStoryQuestions) return Fail(ErrTooManyQuestions);
  for (const story::Question& q : story.Questions) {
    if (Result<void> r = CheckQuestion(q); !r) return r;
  }
  return {};
}

// Shared by the direct update and the archive import, so a scenario can't enter through an archive
// with fields that the editor would refuse.
Result<void> CheckScenarioFields(std::string_view name, std::string_view description, std::string_view image) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrScenarioNameTooLong); !r) return r;
  if (Result<void> r = CheckChars(description, limits::kDescriptionChars, ErrDescriptionTooLong); !r) return r;
  return CheckChars(image, limits::kFileReferenceChars, ErrFileReferenceTooLong);
}

// ---- story edits -------------------------------------------------------------------------------

Result<std::string> normalizeStory(story::Story story) {
  // Takes the story by value, so a caller that passes an lvalue keeps its own copy untouched; the
  // import relies on this when it checks the story afterwards. Place codes and question codes are
  // separate sets: a place and a question may share a code.
  if (Result<void> r = UniqueCodes(story.Places, ErrPlaceCodeExists); !r) return Fail(r.error());
  for (story::Place& p : story.Places) {
    for (story::Application& a : p.Applications) {
      if (!IsFileKind(a.FileType)) a.FileType = file_storage::FileType(a.Image);
    }
  }
  if (Result<void> r = UniqueCodes(story.Questions, ErrQuestionCodeExists); !r) return Fail(r.error());
  return story::Serialize(story);
}

// The inverse of prefixDomain. A stored "a.png" is shown with the domain in front and comes back
// as "a.png", while a reference on another host passes both ways unchanged. Storage names
// therefore survive a change of domain.
Result<std::string> ScenarioService::updateStory(story::Story story) const {
  if (!domain_.empty()) {
    ForEachFile(story, [&](std::string& reference) {
      if (reference.starts_with(domain_)) reference.erase(0, domain_.size());
    });
  }
  return normalizeStory(std::move(story));
}

// The common path of story edits. change is any callable that alters a story in place and can't
// fail by itself; problems it causes, such as a repeated code, surface in updateStory. The
// template is defined in this source file, so its callers have to be here too.
template <typename Change>
Result<void> ScenarioService::editStory(const Context& ctx, std::int64_t id, std::int64_t actorId, bool isAdmin,
                                        Change change) {
  if (Result<repos::Scenario> r = getScenarioForChange(ctx, id, actorId, isAdmin); !r) return Fail(r.error());
  // The store runs this under the row's lock: an edit that overlaps another one reads the
  // other's result instead of overwriting it.
  return scenariosRepo_.EditStoryByScenarioID(ctx, id, [&](const std::string& text) -> Result<std::string> {
    // change sees references with the domain in front, the same form that readers get, so a place
    // sent back by an editor mixes cleanly with the stored ones.
    Result<story::Story> s = getStory(text);
    if (!s) return Fail(s.error());
    // Taken before change runs, as the story is altered in place and the old count would be lost.
    const std::size_t questions = s->Questions.size();
    // Suppose the limit were 100 and the story held 120 questions: rewording one leaves 120 and
    // passes, deleting one gives 119 and passes, adding one gives 121 and fails.
    change(*s);
    // As with the size: a story stored with more questions keeps them, but gets no more.
    if (s->Questions.size() > limits::kStoryQuestions && s->Questions.size() > questions) {
      return Fail(ErrTooManyQuestions);
    }
    Result<std::string> updated = updateStory(std::move(*s));
    // A story stored before the limit may stay that large, but may not grow.
    if (updated && updated->size() > limits::kStoryBytes && updated->size() > text.size()) {
      return Fail(ErrStoryTooLarge);
    }
    return updated;
  });
}

// New places go to the front of the list. A code that another place already has makes the edit
// fail with ErrPlaceCodeExists once updateStory runs.
Result<void> ScenarioService::AddScenarioPlace(const Context& ctx, std::int64_t id, const story::Place& place,
                                               std::int64_t actorId, bool isAdmin) {
  if (Result<void> r = CheckPlace(place); !r) return r;
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) { s.Places.insert(s.Places.begin(), place); });
}

// The whole place is replaced, code included, so code names the old place and place.Code the new
// one. Renaming to a code in use fails in updateStory. An unknown code changes nothing and is not
// an error.
Result<void> ScenarioService::UpdateScenarioPlace(const Context& ctx, std::int64_t id, const std::string& code,
                                                  const story::Place& place, std::int64_t actorId, bool isAdmin) {
  if (Result<void> r = CheckPlace(place); !r) return r;
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) {
    if (auto it = FindCode(s.Places, code); it != s.Places.end()) *it = place;
  });
}

// Deleting an unknown code succeeds, so the call can be repeated. Codes are compared for
// duplicates after the deletion, so removing one of two places with the same code brings the story
// back into order.
Result<void> ScenarioService::DeleteScenarioPlace(const Context& ctx, std::int64_t id, const std::string& code,
                                                  std::int64_t actorId, bool isAdmin) {
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) {
    if (auto it = FindCode(s.Places, code); it != s.Places.end()) s.Places.erase(it);
  });
}

// The value replaces the old introduction entirely, and an empty optional removes it, which is why
// the limits are checked only when there is one.
Result<void> ScenarioService::UpdateScenarioIntro(const Context& ctx, std::int64_t id,
                                                  const std::optional<story::Introduction>& introduction,
                                                  std::int64_t actorId, bool isAdmin) {
  if (introduction) {
    if (Result<void> r = CheckIntroduction(*introduction); !r) return r;
  }
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) { s.Introduction = introduction; });
}

// Questions are added at the end, unlike places. This is the edit that the question limit in
// editStory stops.
Result<void> ScenarioService::AddScenarioQuestion(const Context& ctx, std::int64_t id, const story::Question& question,
                                                  std::int64_t actorId, bool isAdmin) {
  if (Result<void> r = CheckQuestion(question); !r) return r;
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) { s.Questions.push_back(question); });
}

// Works like UpdateScenarioPlace: full replacement, silent when the code is unknown, and failing
// when the new code belongs to another question.
Result<void> ScenarioService::UpdateScenarioQuestion(const Context& ctx, std::int64_t id, const std::string& code,
                                                     const story::Question& question, std::int64_t actorId,
                                                     bool isAdmin) {
  if (Result<void> r = CheckQuestion(question); !r) return r;
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) {
    if (auto it = FindCode(s.Questions, code); it != s.Questions.end()) *it = question;
  });
}

// As with places, an unknown code is not an error. Deletion also works on a story above the
// question limit, because the count goes down.
Result<void> ScenarioService::DeleteScenarioQuestion(const Context& ctx, std::int64_t id, const std::string& code,
                                                     std::int64_t actorId, bool isAdmin) {
  return editStory(ctx, id, actorId, isAdmin, [&](story::Story& s) {
    if (auto it = FindCode(s.Questions, code); it != s.Questions.end()) s.Questions.erase(it);
  });
}

// ---- archives ----------------------------------------------------------------------------------

Result<ScenarioArchiveFile> ScenarioService::DownloadArchive(const Context& ctx, std::int64_t id, std::int64_t actorId,
                                                             bool isAdmin) {
  // Though nothing is changed, the export asks for the same rights as an edit: the author or an
  // administrator, on a scenario that is not deleted.
  Result<repos::Scenario> record = getScenarioForChange(ctx, id, actorId, isAdmin);
  if (!record) return Fail(record.error());
  // Hands the packer file contents by name, so the archive code needs no knowledge of the file
  // store. The data is moved out, since the fetched file is dropped right after.
  auto getFile = [this](const Context& c, std::string_view name) -> Result<std::string> {
    Result<file_storage::File> file = fileStorage_.Get(c, name);
    if (!file) return Fail(file.error());
    return std::move(file->Data);
  };
  Result<std::string> archive = scenarioArchive_.Pack(ctx, &*record, domain_, getFile);
  if (!archive) return Fail(archive.error());
  // The name is moved out only here, because Pack reads the record just before.
  return ScenarioArchiveFile{std::move(*archive), std::move(record->Name)};
}

// The steps run from cheap to costly and from harmless to lasting: unpack, check limits, store
// files, check the story, create the row. Each return after files may have been stored has to call
// undoImport first, and a new step added in between must do the same.
Result<ImportedScenario> ScenarioService::UploadArchive(const Context& ctx, std::string_view archive,
                                                        std::int64_t authorId) {
  Result<scenario_archive::Bundle> bundle = scenarioArchive_.Unpack(archive);
  if (!bundle) return Fail(bundle.error());
  // Before any file is stored: an archive over a limit leaves nothing behind at all.
  const scenario_archive::ScenarioJSON& doc = bundle->Scenario;
  if (Result<void> r = CheckScenarioFields(doc.Name, doc.Description, doc.Image); !r) return Fail(r.error());
  if (Result<void> r = CheckStory(doc.Story); !r) return Fail(r.error());

  std::vector<std::string> stored;
  // Called back for archive entries while references are resolved. The stored name is random, so
  // imports don't overwrite each other's files, and only the extension of the entry's name is
  // kept, in lower case.
  auto store = [&](std::string_view entry, std::string& content) -> Result<std::string> {
    Result<std::string> random = file_storage::NewName(*random_);
    if (!random) return Fail(Wrap("не удалось сгенерировать имя файла: %w", random.error()));
    file_storage::File file;
    file.Name = *random + LowerAscii(mime::Extension(entry));
    // Measured in bytes after the extension is added, because that part comes from the archive and
    // can be of any length.
    if (file.Name.size() > limits::kFileKeyBytes) return Fail(ErrArchiveFileNameTooLong);
    file.Mime = fileStorage_.MimeType(file.Name);
    // Moves the bytes instead of copying them, so content must not be read again after this call.
    file.Data = std::move(content);
    // Remembered before the put: a put that fails late may still have left the object.
    stored.push_back(file.Name);
    if (Result<void> put = fileStorage_.Put(ctx, file); !put) return Fail(put.error());
    // The name can be moved out here because stored already holds its own copy.
    return std::move(file.Name);
  };
  if (Result<void> resolved = scenario_archive::ResolveFiles(*bundle, domain_, store); !resolved) {
    undoImport(stored, 0);
    return Fail(resolved.error());
  }
  const scenario_archive::ScenarioJSON& document = bundle->Scenario;
  // The story is copied into the call, so document.Story still has its original elements for the
  // check below.
  Result<std::string> text = normalizeStory(document.Story);
  // A new story has no earlier size to be measured against, so the byte limit is absolute here,
  // unlike in editStory.
  if (!text || text->size() > limits::kStoryBytes) {
    undoImport(stored, 0);
    return Fail(text ? ErrStoryTooLarge : text.error());
  }
  // The story with storage names, as it will be stored (the normalisation only fills file kinds,
  // which the check does not read).
  Result<std::vector<scenario_check::Finding>> findings = checkStory(ctx, document.Story, stored);
  if (!findings) {
    undoImport(stored, 0);
    return Fail(findings.error());
  }
  // The findings are advice and don't stop the import; only a check that couldn't be carried out
  // does. The row is created after it, so failures up to here leave only files to remove.
  Result<std::int64_t> id = scenariosRepo_.AddScenario(ctx, document.Name, authorId);
  if (!id) {
    undoImport(stored, 0);
    return Fail(id.error());
  }
  // The row starts with a name only, and the remaining fields and the story follow in two separate
  // writes. The second is skipped if the first fails, and either failure removes the row together
  // with the files.
  Result<void> written =
      scenariosRepo_.UpdateScenarioByID(ctx, *id, document.Name, document.Description, document.Image);
  if (written) written = scenariosRepo_.UpdateStoryByScenarioID(ctx, *id, *text);
  if (!written) {
    undoImport(stored, *id);
    return Fail(written.error());
  }
  return ImportedScenario{.ID = *id, .Findings = std::move(*findings)};
}

// stored may name files whose put failed, so a delete can miss. An id of 0 means that no row was
// created yet.
void ScenarioService::undoImport(const std::vector<std::string>& stored, std::int64_t id) {
  // Starts from a fresh context, not the request's, so the clean-up still runs when the import
  // failed because its request was cancelled or ran out of time. The one timeout covers the row
  // and all the files together.
  const Context ctx = Context().WithTimeout(kUndoTimeout);
  // Outcomes are ignored: there is nothing better to do with them than with the first failure.
  if (id != 0) (void)scenariosRepo_.DeleteScenarioByID(ctx, id, /*allow_published=*/true);
  for (const std::string& name : stored) (void)fileStorage_.Delete(ctx, name);
}

}  // namespace quillmoor::scenarios_service
