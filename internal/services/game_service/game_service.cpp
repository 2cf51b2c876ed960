/*
 * Runs games for organisers and teams: checks input against limits, works through the repositories
 * and maps their records to the service's own types. Team requests with a password go through
 * getTeamAndGame, then getStory for the parsed scenario; a move also extends the team's telling.
 * Changes that publish an event do so through the same game change or team lock as the data, so a
 * failed publish fails the change too. Two stores are shared between calls: StoryCache holds
 * parsed scenarios by version, and Tellings holds told stories with the mark of their moves. A
 * miss in either is rebuilt from the repositories.
 */
#include "internal/services/game_service/game_service.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/modules/file_storage/file_storage.h"
#include "internal/platform/text.h"

namespace quillmoor::game_service {
namespace {

// The mark of a telling whose moves' mark is not known: it matches no stored list.
constexpr repos::MovesMark kUnknownMark{.LastID = -1, .Count = -1};

// Whether kept was told from scenario and from exactly the moves whose mark is now.
bool ToldFrom(const Tellings::Kept& kept, const std::shared_ptr<const story::Story>& scenario,
              const repos::MovesMark& now) {
  // The scenario is compared by pointer, so a story parsed again counts as another one even if its
  // text is equal. A telling of 7 codes kept with mark {41, 7} is reused while the mark now is
  // {41, 7}; after one more move, {42, 8}, it is not. The null test must come first, as the rest
  // dereferences the telling.
  return kept.telling && kept.telling->Scenario() == scenario && kept.mark == now &&
         static_cast<std::int64_t>(kept.telling->Codes().size()) == now.Count;
}

using limits::CheckChars;

// The name is checked first, so when both texts are too long the caller gets ErrGameNameTooLong.
Result<void> CheckGameFields(std::string_view name, std::string_view description) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrGameNameTooLong); !r) return r;
  return CheckChars(description, limits::kDescriptionChars, ErrGameDescriptionTooLong);
}

// The password is copied too, so every game or answer list built with this carries the passwords
// of its teams. ActionsCount and Applications keep their defaults; GetFullGame fills them
// afterwards.
Team MapTeam(const repos::Team& record) {
  Team t;
  t.ID = record.ID;
  t.Name = record.Name;
  t.Status = record.Status;
  t.Password = record.Password;
  return t;
}

}  // namespace

bool SamePassword(std::string_view given, std::string_view stored) {
  // Every byte of the longer text is looked at, whatever the first difference.
  const std::size_t n = std::max(given.size(), stored.size());
  // A difference in length has to count by itself, because the shorter text is read as if padded
  // with zero bytes. "ab" and "ab" followed by a zero byte differ in no padded byte, and only this
  // starting 1 keeps them apart.
  unsigned diff = given.size() == stored.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    const unsigned b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0U;
    // Differences are gathered with OR instead of returning at the first one, so the loop's length
    // depends on the sizes alone and not on where the texts differ.
    diff |= a ^ b;
  }
  return diff == 0;
}

// Measures a team's answers before a submit and as they would be after it. Stored A of 100 bytes
// and B of 50, with A of 10 and C of 20 submitted, give before 150 and after 10 + 50 + 20 = 80.
// The map's keys are views into both arguments, which must stay unchanged while it is in use.
AnswersBytes CountAnswersBytes(const std::vector<repos::TeamAnswer>& stored, const std::vector<Answer>& submitted) {
  std::unordered_map<std::string_view, std::size_t> bytes;
  AnswersBytes out;
  for (const repos::TeamAnswer& a : stored) {
    bytes[a.QuestionCode] = a.Text.size();
    out.before += a.Text.size();
  }
  // A submitted text replaces the stored one of the same question, and a code submitted twice
  // counts with its last text only.
  for (const Answer& a : submitted) bytes[a.QuestionCode] = a.Text.size();
  for (const auto& [code, n] : bytes) out.after += n;
  return out;
}

Result<void> CheckAnswersBudget(const AnswersBytes& bytes) {
  // A team already over the limit may still submit as long as its total does not grow; otherwise
  // it could not even shorten its answers step by step.
  if (bytes.after <= limits::kTeamAnswerBytes || bytes.after <= bytes.before) return {};
  return Fail(ErrTeamAnswersTooLarge);
}

// The size one evidence row is charged with: its texts, the domain its image is served under, and
// a fixed overhead. Called with empty texts it yields the overhead of a single row, which
// AddTeamAction passes along when it asks for the size of the stored rows.
std::size_t EvidenceRowBytes(std::string_view name, std::string_view image, std::string_view fileType,
                             std::size_t domainBytes) {
  return name.size() + image.size() + fileType.size() + domainBytes + limits::kEvidenceRowBytes;
}

// Null covers both an unknown scenario and one kept under another version; getStory reads the text
// again in either case.
std::shared_ptr<const story::Story> StoryCache::Find(std::int64_t scenarioId, std::int64_t version) const {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = entries_.find(scenarioId);
  return it == entries_.end() || it->second.version != version ? nullptr : it->second.story;
}

// Keeps one version per scenario. When the version is the same the first story stays, so its
// pointer, which ToldFrom and tell compare, does not change under the tellings made from it.
void StoryCache::Put(std::int64_t scenarioId, std::int64_t version, std::shared_ptr<const story::Story> story) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = entries_.find(scenarioId);
  if (it != entries_.end()) {
    // A slower caller may bring an older version than another one already brought.
    if (it->second.version < version) it->second = Entry{version, std::move(story)};
    return;
  }
  // When the cache is full everything goes, with no choice of a victim. Callers hold shared
  // pointers, so stories in use live on, and later calls fill the cache again.
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.emplace(scenarioId, Entry{version, std::move(story)});
}

// Hands the telling over and forgets the entry, so one caller at a time can extend it without
// holding mu_. A second call for the same team meanwhile gets an empty Kept and must tell the
// story anew. Whoever takes a telling and wants it kept must Put it back.
Tellings::Kept Tellings::Take(std::int64_t teamId) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = entries_.find(teamId);
  if (it == entries_.end()) return {};
  Kept kept{std::move(it->second.telling), it->second.mark};
  bytes_ -= it->second.bytes;
  ages_.erase(it->second.age);
  entries_.erase(it);
  return kept;
}

// Stores a telling, which must not be null, as the newest entry and drops the oldest ones until it
// fits. The size is taken here once and subtracted again on removal, so bytes_ stays right even if
// a telling could report another size later.
void Tellings::Put(std::int64_t teamId, std::unique_ptr<storytelling::Telling> telling, repos::MovesMark mark) {
  const std::size_t bytes = telling->TextBytes() + telling->WrittenBytes();
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so mu_ is
  // released before the evicted tellings are freed.
  std::vector<std::unique_ptr<storytelling::Telling>> evicted;  // freed outside the lock
  std::lock_guard<std::mutex> hold(mu_);
  if (auto it = entries_.find(teamId); it != entries_.end()) {
    // Another call of the same team put its own: the later one wins, both are right for theirs.
    evicted.push_back(std::move(it->second.telling));
    bytes_ -= it->second.bytes;
    ages_.erase(it->second.age);
    entries_.erase(it);
  }
  // A telling larger than the whole budget is not kept, and nobody else's is evicted for it. The
  // team's earlier entry is gone by now, so the next call tells the story from the moves.
  if (bytes > budget_) return;
  // With a budget of 100, 90 held and 20 coming in, an oldest entry of 30 is dropped, since 110 is
  // too much; then 60 + 20 = 80 fits and the loop ends.
  while (bytes_ + bytes > budget_ && !ages_.empty()) {
    auto old = entries_.find(ages_.back());
    evicted.push_back(std::move(old->second.telling));
    bytes_ -= old->second.bytes;
    entries_.erase(old);
    ages_.pop_back();
  }
  ages_.push_front(teamId);
  // The team must already be at the front of ages_, because the entry stores that iterator.
  // Through it Take and Put erase the age without a search, so entries_ and ages_ have to change
  // together.
  entries_.emplace(teamId, Entry{std::move(telling), mark, bytes, ages_.begin()});
  bytes_ += bytes;
}

GameService::GameService(repos::IGamesRepo& gamesRepo, repos::ITeamsRepo& teamsRepo,
                         repos::IScenariosRepo& scenariosRepo, scenarios_service::ScenarioService& scenarioService,
                         std::string domain, password_generator::IPasswordGenerator& passwordGenerator,
                         const storytelling::IStory& storyteller, repos::IActionsRepo& actionsRepo,
                         repos::IApplicationsRepo& applicationsRepo, repos::ITeamAnswersRepo& answersRepo,
                         const cleaner::ICleaner& cleaner, repos::IGameChanges& changes, GameEvents events)
    : gamesRepo_(gamesRepo),
      teamsRepo_(teamsRepo),
      scenariosRepo_(scenariosRepo),
      scenarioService_(scenarioService),
      domain_(std::move(domain)),
      passwordGenerator_(passwordGenerator),
      storyteller_(storyteller),
      actionsRepo_(actionsRepo),
      applicationsRepo_(applicationsRepo),
      answersRepo_(answersRepo),
      cleaner_(cleaner),
      changes_(changes),
      events_(events) {}

// ---- mappings ----------------------------------------------------------------------------------

Game GameService::mapGame(const repos::Game& record) const {
  Game g;
  g.ID = record.ID;
  g.Name = record.Name;
  g.Description = record.Description;
  g.StartAt = record.StartAt;
  g.Status = record.Status;
  // The scenario is mapped only when the record carries one; GetFullGame sets it on the record
  // before calling this.
  if (record.Scenario) {
    g.Scenario = scenarioService_.MapScenarioLight(*record.Scenario);
    // The game's own domain, so that the rule is this service's whatever the other one holds.
    g.Scenario->Image = scenarios_service::CoverURL(domain_, record.Scenario->Image);
  }
  g.Teams.reserve(record.Teams.size());
  for (const repos::Team& t : record.Teams) g.Teams.push_back(MapTeam(t));
  g.StartedAt = record.StartedAt;
  g.EndedAt = record.EndedAt;
  return g;
}

std::string GameService::prefixDomain(std::string_view reference) const {
  return scenarios_service::PrefixDomain(domain_, reference);
}

story::Application GameService::mapApplication(const repos::Application& record) const {
  story::Application a;
  a.Name = record.Name;
  a.Image = prefixDomain(record.Image);
  // A stored type wins. Only an empty one is worked out, and then from the image with its domain
  // already in front.
  a.FileType = record.FileType.empty() ? file_storage::FileType(a.Image) : record.FileType;
  return a;
}

std::vector<story::Application> GameService::mapApplications(const std::vector<repos::Application>& records) const {
  std::vector<story::Application> out;
  out.reserve(records.size());
  for (const repos::Application& r : records) out.push_back(mapApplication(r));
  return out;
}

// Removes the service's own domain from the front, if it is there, so that stored references do
// not depend on it. With domain "host/", "host/a.png" becomes "a.png", while "other/a.png" stays
// as it is.
std::string GameService::stripDomain(std::string_view image) const {
  if (!domain_.empty() && image.starts_with(domain_)) image.remove_prefix(domain_.size());
  return std::string(image);
}

// ---- games and teams ---------------------------------------------------------------------------

Result<std::int64_t> GameService::AddGame(const Context& ctx, const std::string& name, const std::string& description,
                                          std::chrono::system_clock::time_point startAt, std::int32_t scenarioId) {
  if (Result<void> r = CheckGameFields(name, description); !r) return Fail(r.error());
  return gamesRepo_.AddGame(ctx, name, description, startAt, scenarioId);
}

Result<std::vector<Game>> GameService::GetGames(const Context& ctx) {
  Result<std::vector<repos::Game>> records = gamesRepo_.GetGames(
      ctx, repos::ListBounds{.Rows = limits::kGameListRows, .DescriptionChars = limits::kDescriptionChars});
  if (!records) return Fail(records.error());
  std::vector<Game> out;
  out.reserve(records->size());
  for (const repos::Game& r : *records) out.push_back(mapGame(r));
  return out;
}

Result<Game> GameService::GetGame(const Context& ctx, std::int64_t id) {
  Result<repos::Game> record = gamesRepo_.GetGameByID(ctx, id);
  if (!record) return Fail(record.error());
  return mapGame(*record);
}

// Gathers the game, its scenario and its teams into one record, maps it, then adds the move counts
// and the evidence still needed. These last two are asked for all team ids in one call each, not
// team by team. Any failed read fails the whole call, so no half-filled game is returned.
Result<Game> GameService::GetFullGame(const Context& ctx, std::int64_t id) {
  Result<repos::Game> record = gamesRepo_.GetGameByID(ctx, id);
  if (!record) return Fail(record.error());
  Result<repos::Scenario> scenario = scenariosRepo_.GetScenarioByID(ctx, record->ScenarioId);
  if (!scenario) return Fail(scenario.error());
  record->Scenario = std::move(*scenario);
  Result<std::vector<repos::Team>> teams = teamsRepo_.GetTeamsByGameID(ctx, id, limits::kTeamListRows);
  if (!teams) return Fail(teams.error());
  record->Teams = std::move(*teams);

  Game game = mapGame(*record);
  std::vector<std::int64_t> ids;
  ids.reserve(game.Teams.size());
  for (const Team& t : game.Teams) ids.push_back(t.ID);
  Result<std::unordered_map<std::int64_t, std::int64_t>> counts = actionsRepo_.GetActionsCountByTeamIDs(ctx, ids);
  if (!counts) return Fail(counts.error());
  Result<std::unordered_map<std::int64_t, std::vector<repos::Application>>> pending =
      applicationsRepo_.GetApplicationsByTeamIDsAndState(ctx, ids, std::string(kEvidenceNeed));
  if (!pending) return Fail(pending.error());
  // A team missing from either map has nothing to report and keeps the defaults of its fields.
  for (Team& t : game.Teams) {
    if (auto c = counts->find(t.ID); c != counts->end()) t.ActionsCount = c->second;
    if (auto p = pending->find(t.ID); p != pending->end()) t.Applications = mapApplications(p->second);
  }
  return game;
}

Result<void> GameService::UpdateGame(const Context& ctx, std::int64_t id, const std::string& name,
                                     const std::string& description, std::chrono::system_clock::time_point startAt,
                                     std::int32_t scenarioId) {
  if (Result<void> r = CheckGameFields(name, description); !r) return r;
  return gamesRepo_.UpdateGame(ctx, id, name, description, startAt, scenarioId);
}

Result<void> GameService::DeleteGame(const Context& ctx, std::int64_t id) { return gamesRepo_.DeleteGameByID(ctx, id); }
// The repository method comes in as a member pointer so that it can be called on change.games, the
// repository of this change, and not on gamesRepo_. The event is published only after that call
// succeeded, and carries the status given by the caller, which must match what op sets.
Result<void> GameService::changeState(const Context& ctx, std::int64_t id, StateOp op, std::string_view status) {
  return changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    if (Result<void> r = (change.games.*op)(ctx, id); !r) return r;
    return publish(ctx, change.events, repos::GameEvent(repos::kEventGameState, id).Add("status", status));
  });
}

Result<void> GameService::StartGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::StartGame, kStatusRun);
}
Result<void> GameService::PauseGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::PauseGame, kStatusPause);
}
// Publishes the same status as StartGame, so the event alone does not tell a start from a
// resumption; the repository call does differ.
Result<void> GameService::PlayGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::PlayGame, kStatusRun);
}
Result<void> GameService::FinishGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::FinishGame, kStatusFinish);
}
Result<void> GameService::ResetGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::ResetGame, kStatusDraft);
}

// The password is generated before the change begins, so a failing generator touches no data. The
// returned team holds only the new ID and the password, the one moment this method hands it out;
// name and status are left at their defaults.
Result<Team> GameService::AddTeam(const Context& ctx, std::int64_t creatorId, std::int64_t gameId,
                                  const std::string& name) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrTeamNameTooLong); !r) return Fail(r.error());
  Result<std::string> password = passwordGenerator_.Generate();
  if (!password) return Fail(password.error());
  Team t;
  Result<void> added = changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    Result<std::int64_t> teams = change.teams.LockGameAndCountTeams(ctx, gameId);
    if (!teams) return Fail(teams.error());
    // The number of teams is the one before this addition: one below the limit still lets the last
    // team in, and the limit itself refuses. Counting and adding share one change, with the game
    // locked first, so that two additions cannot both take the last place.
    if (static_cast<std::size_t>(*teams) >= limits::kGameTeams) return Fail(ErrTooManyTeams);
    Result<std::int64_t> id = change.teams.AddTeam(ctx, creatorId, gameId, name, *password);
    if (!id) return Fail(id.error());
    t.ID = *id;
    return publish(ctx, change.events, repos::GameEvent(repos::kEventTeamAdded, gameId, *id));
  });
  if (!added) return Fail(added.error());
  t.Password = std::move(*password);
  return t;
}

Result<void> GameService::UpdateTeam(const Context& ctx, std::int64_t teamId, const std::string& name) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrTeamNameTooLong); !r) return r;
  return teamsRepo_.UpdateTeam(ctx, teamId, name);
}

Result<void> GameService::DeleteTeam(const Context& ctx, std::int64_t teamId) {
  return changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    // Read before the deletion, because the event needs the GameId, which only the team's record
    // gives here.
    Result<repos::Team> team = change.teams.GetTeamByID(ctx, teamId);
    if (!team) return Fail(team.error());
    if (Result<void> r = change.teams.DeleteTeam(ctx, teamId); !r) return r;
    return publish(ctx, change.events, repos::GameEvent(repos::kEventTeamRemoved, team->GameId, teamId));
  });
}

// Callers pass the events repository of their own change or lock and return this result, so an
// event that cannot be written undoes the data as well. With events off it succeeds without using
// the repository.
Result<void> GameService::publish(const Context& ctx, repos::IGameEventsRepo& events,
                                  const repos::GameEvent& event) const {
  if (events_ == GameEvents::kOff) return {};
  return events.Publish(ctx, event);
}

// ---- inner steps of play -----------------------------------------------------------------------

Result<GameService::TeamAndGame> GameService::getTeamAndGame(const Context& ctx, std::int64_t teamId,
                                                             const std::string& password, bool with_mark) {
  Result<repos::TeamInGame> in = teamsRepo_.GetTeamInGame(ctx, teamId, with_mark);
  if (!in) return Fail(in.error());
  // A wrong password is answered with ErrTeamNotFound, so the reply does not say that the team
  // exists. It is compared before the game is looked at, so ErrGameNotFound is seen only by a
  // caller with the right password.
  if (!SamePassword(password, in->team.Password)) return Fail(ErrTeamNotFound);
  if (!in->game) return Fail(ErrGameNotFound);
  return TeamAndGame{std::move(in->team), std::move(*in->game), in->mark};
}

// The variant for calls that carry no password, the undo and the scoring. It asks for no mark of
// the moves, so the mark in its result must not be relied on.
Result<GameService::TeamAndGame> GameService::readTeamAndGame(const Context& ctx, std::int64_t teamId) {
  Result<repos::TeamInGame> in = teamsRepo_.GetTeamInGame(ctx, teamId, false);
  if (!in) return Fail(in.error());
  if (!in->game) return Fail(ErrGameNotFound);
  return TeamAndGame{std::move(in->team), std::move(*in->game), in->mark};
}

// Returns the cached story when the game names a version and the cache has just that one;
// otherwise reads and parses the text. A game without a version goes to the repository each time.
Result<std::shared_ptr<const story::Story>> GameService::getStory(const Context& ctx, const repos::Game& game) {
  if (game.ScenarioVersion) {
    if (std::shared_ptr<const story::Story> known = stories_.Find(game.ScenarioId, *game.ScenarioVersion)) {
      return known;
    }
  }
  Result<repos::VersionedStory> stored = scenariosRepo_.GetVersionedStoryByID(ctx, game.ScenarioId);
  if (!stored) return Fail(stored.error());
  // Kept under the version read with the text, so the two always agree.
  Result<story::Story> read = scenarioService_.getStory(stored->Story);
  if (!read) return Fail(read.error());
  auto parsed = std::make_shared<const story::Story>(std::move(*read));
  // The version read may be newer than the game's. If the game said 3 and the text came with 4,
  // the story is kept under 4, and the next call, whose game says 4, finds it.
  stories_.Put(game.ScenarioId, stored->Version, parsed);
  return parsed;
}

// Copies the questions out of the shared story, so a caller may move the list away, as
// GetGameAnswers does. The list keeps both of two questions with one code, while byCode points to
// the later.
Result<GameService::Questions> GameService::getScenarioQuestionsByCode(const Context& ctx, const repos::Game& game) {
  Result<std::shared_ptr<const story::Story>> s = getStory(ctx, game);
  if (!s) return Fail(s.error());
  Questions q;
  q.list = (*s)->Questions;
  for (std::size_t i = 0; i < q.list.size(); ++i) q.byCode[q.list[i].Code] = i;  // a later twin wins
  return q;
}

// Brings a telling up to exactly these codes and reuses the kept one where it can. Kept [a, b]
// with codes [a, b, c] only adds c; kept [a, x] with codes [a, b], or a kept telling longer than
// the codes, is dropped and told again from the start.
std::unique_ptr<storytelling::Telling> GameService::tell(std::unique_ptr<storytelling::Telling> kept,
                                                         const std::shared_ptr<const story::Story>& scenario,
                                                         std::span<const std::string> codes) const {
  auto told = [&] {
    // The size test guards the comparison after it: std::equal reads as many elements from codes
    // as had holds, and would run past the end of a shorter list.
    const std::span<const std::string> had = kept->Codes();
    return kept->Scenario() == scenario && had.size() <= codes.size() &&
           std::equal(had.begin(), had.end(), codes.begin());
  };
  if (!kept || !told()) kept = storyteller_.Begin(scenario);
  for (std::size_t i = kept->Codes().size(); i < codes.size(); ++i) kept->Add(codes[i]);
  return kept;
}

// ---- play --------------------------------------------------------------------------------------

Result<std::int64_t> GameService::GetTeamGameId(const Context& ctx, std::int64_t teamId, const std::string& password) {
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  return tg->game.ID;
}

Result<TeamStory> GameService::GetTeamActions(const Context& ctx, std::int64_t teamId, const std::string& password) {
  return readTeamStory(ctx, teamId, password, nullptr);
}

Result<TeamStory> GameService::GetTeamActionsIn(const Context& ctx, std::int64_t teamId, const std::string& password,
                                                const storytelling::EntryForm& form) {
  return readTeamStory(ctx, teamId, password, &form);
}

// Serves both public readers: without a form the result is the whole view, with one it is the
// written places plus the head. The telling is taken out of tellings_ for the duration and put
// back at the end; an error in between drops it, which costs only a retelling.
Result<TeamStory> GameService::readTeamStory(const Context& ctx, std::int64_t teamId, const std::string& password,
                                             const storytelling::EntryForm* form) {
  // With the mark: the moves themselves are read only when the kept telling was not told from
  // exactly them (a move in between is then seen in the codes, not the mark).
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password, /*with_mark=*/true);
  if (!tg) return Fail(tg.error());
  const repos::MovesMark* mark = &tg->mark;
  Result<std::shared_ptr<const story::Story>> scenario = getStory(ctx, tg->game);
  if (!scenario) return Fail(scenario.error());
  Tellings::Kept kept = tellings_.Take(teamId);
  if (!ToldFrom(kept, *scenario, *mark)) {
    Result<std::vector<std::string>> codes = actionsRepo_.GetActionsByTeamID(ctx, teamId);
    if (!codes) return Fail(codes.error());
    kept.telling = tell(std::move(kept.telling), *scenario, *codes);
    // The codes are read after the mark, so a move may have come between. If the mark counts 7 and
    // 8 codes arrive, the telling is kept under the unknown mark; the next read then loads the
    // codes again, and tell still reuses what fits.
    kept.mark = static_cast<std::int64_t>(codes->size()) == mark->Count ? *mark : kUnknownMark;
  }
  TeamStory out;
  out.Game = mapGame(tg->game);
  if (form) out.Places = kept.telling->Written(*form);
  // When no places were written, be it for want of a form or because Written gave none, the reader
  // gets the full view instead of the head.
  out.Story = out.Places ? kept.telling->Head() : kept.telling->View();
  // Comes last, since it moves the telling away and measures it, including whatever Written added.
  tellings_.Put(teamId, std::move(kept.telling), kept.mark);
  return out;
}

// Stores a move, extends the team's telling by it, and adds the evidence that move earns, all
// under the team's lock. The move is written first and the limits are checked after, so each check
// relies on a returned error rolling the move back.
Result<void> GameService::AddTeamAction(const Context& ctx, std::int64_t teamId, const std::string& password,
                                        const std::string& code) {
  if (Result<void> r = CheckChars(code, limits::kCodeChars, ErrMoveCodeTooLong); !r) return r;
  // The game and the scenario are read before the lock: the lock's transaction holds one pool
  // connection and must not wait for another one.
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  Result<std::shared_ptr<const story::Story>> scenario = getStory(ctx, tg->game);
  if (!scenario) return Fail(scenario.error());

  // Kept outside the lambda so that the telling reaches tellings_ only after the lock's work
  // succeeded. Put inside, a telling could contain a move that was rolled back.
  std::unique_ptr<storytelling::Telling> telling;
  repos::MovesMark mark = kUnknownMark;
  Result<void> moved = teamsRepo_.WithTeamLock(ctx, teamId, [&](repos::TeamLock& lock) -> Result<void> {
    Result<repos::AddedAction> stored = lock.actions.AddActionMarked(ctx, teamId, code);
    if (!stored) return Fail(stored.error());
    // Counted with the new move, which the failure rolls back with the rest.
    if (static_cast<std::size_t>(stored->Before.Count) + 1 > limits::kTeamMoves) return Fail(ErrTooManyMoves);
    // The kept telling goes on by the new move when it was told from exactly the moves before
    // it; else every move is read (the lock's transaction sees the new one).
    Tellings::Kept kept = tellings_.Take(teamId);
    // With Before {41, 7} and a kept telling of those 7 codes, the new move 42 needs just one Add.
    // If the stored move is not the newest, appending it would give the wrong order, so the codes
    // are read in full.
    if (stored->Newest && ToldFrom(kept, *scenario, stored->Before)) {
      telling = std::move(kept.telling);
      telling->Add(code);
    } else {
      Result<std::vector<std::string>> codes = lock.actions.GetActionsByTeamID(ctx, teamId);
      if (!codes) return Fail(codes.error());
      telling = tell(std::move(kept.telling), *scenario, *codes);
    }
    // The new mark is derived instead of read: Before {41, 7} and ID 42 give {42, 8}. Without
    // Newest the last ID is not known here, and the unknown mark makes the next reader check the
    // codes.
    mark = stored->Newest ? repos::MovesMark{stored->ID, stored->Before.Count + 1} : kUnknownMark;
    if (telling->TextBytes() > limits::kToldStoryBytes) return Fail(ErrToldStoryTooLarge);
    std::vector<repos::Application> earned;
    std::size_t earnedBytes = 0;
    // Evidence comes from the last place of the telling alone, as earlier places gave theirs with
    // earlier moves. No place at all means nothing was earned.
    if (const story::Place* last = telling->Last()) {
      for (const story::Application& a : last->Applications) {
        repos::Application& e = earned.emplace_back();
        e.Name = cleaner_.ClearText(a.Name);
        e.Image = stripDomain(a.Image);
        e.FileType = a.FileType.empty() ? file_storage::FileType(e.Image) : a.FileType;
        // The domain is counted although stripDomain has just removed it from the stored image,
        // because it is put back when the evidence is read. The limit thus follows the size sent
        // out, not the size stored.
        earnedBytes += EvidenceRowBytes(e.Name, e.Image, e.FileType, domain_.size());
      }
    }
    if (!earned.empty()) {
      // Under the team's lock: no other move of the team adds evidence meanwhile.
      Result<std::int64_t> held = lock.applications.GetApplicationsBytesByTeamIDAndState(
          ctx, teamId, std::string(kEvidenceNeed),
          static_cast<std::int64_t>(EvidenceRowBytes("", "", "", domain_.size())));
      if (!held) return Fail(held.error());
      // Reaching the limit exactly is allowed; one byte more refuses the move, and with it the
      // stored action. No evidence row of this move has been added yet, so nothing is counted
      // twice.
      if (static_cast<std::size_t>(*held) + earnedBytes > limits::kTeamEvidenceBytes) {
        return Fail(ErrTeamEvidenceTooLarge);
      }
    }
    for (const repos::Application& e : earned) {
      Result<std::int64_t> added = lock.applications.AddApplication(ctx, teamId, e.Name, e.Image, e.FileType);
      if (!added) return Fail(added.error());
    }
    return publish(ctx, lock.events,
                   repos::GameEvent(repos::kEventMove, lock.team.GameId, teamId)
                       .Add("action", stored->ID)
                       .Add("evidence", static_cast<std::int64_t>(earned.size())));
  });
  // On failure the telling is dropped, not put back: it may already contain the refused move.
  if (!moved) return moved;
  tellings_.Put(teamId, std::move(telling), mark);
  return {};
}

// Undoes the team's last move: removes the evidence of the telling's last place, then the move
// itself. As in AddTeamAction, game and scenario are read before the lock is taken.
Result<void> GameService::DeleteLastTeamAction(const Context& ctx, std::int64_t teamId) {
  Result<TeamAndGame> tg = readTeamAndGame(ctx, teamId);
  if (!tg) return Fail(tg.error());
  Result<std::shared_ptr<const story::Story>> scenario = getStory(ctx, tg->game);
  if (!scenario) return Fail(scenario.error());

  return teamsRepo_.WithTeamLock(ctx, teamId, [&](repos::TeamLock& lock) -> Result<void> {
    // Read before the move is deleted, as the telling has to include that move for its last place
    // to be the one to undo.
    Result<std::vector<std::string>> codes = lock.actions.GetActionsByTeamID(ctx, teamId);
    if (!codes) return Fail(codes.error());
    // Not kept: the undo leaves the team one move short of it.
    std::unique_ptr<storytelling::Telling> telling = tell(tellings_.Take(teamId).telling, *scenario, *codes);
    if (const story::Place* last = telling->Last()) {
      for (const story::Application& a : last->Applications) {
        if (Result<void> r = lock.applications.DeleteApplicationByTeamIdAndName(ctx, teamId, a.Name); !r) return r;
      }
    }
    Result<std::int64_t> removed = lock.actions.DeleteLastActionByTeamId(ctx, teamId);
    if (!removed) return Fail(removed.error());
    return publish(ctx, lock.events,
                   repos::GameEvent(repos::kEventUndo, lock.team.GameId, teamId).Add("action", *removed));
  });
}

// Marks the named evidence as handed over and publishes the ids the update returned, along with
// their number.
Result<void> GameService::GiveTeamApplications(const Context& ctx, std::int64_t teamId, const std::string& name) {
  // Under the team's lock, so that a hand-over and an undo deleting the same evidence do not
  // cross. A team that does not exist has no evidence either.
  Result<void> given = teamsRepo_.WithTeamLock(ctx, teamId, [&](repos::TeamLock& lock) -> Result<void> {
    Result<std::vector<std::int64_t>> ids =
        lock.applications.UpdateApplicationStatus(ctx, teamId, name, std::string(kEvidenceDone));
    if (!ids) return Fail(ids.error());
    return publish(ctx, lock.events,
                   repos::GameEvent(repos::kEventEvidenceGiven, lock.team.GameId, teamId)
                       .Add("count", static_cast<std::int64_t>(ids->size()))
                       .Add("applications", *ids));
  });
  // Only the missing team is translated, into the error for missing evidence; other errors pass
  // through unchanged.
  if (!given && Is(given.error(), ErrTeamNotFound)) return Fail(ErrApplicationNotFound);
  return given;
}

Result<std::vector<Answer>> GameService::GetTeamAnswers(const Context& ctx, std::int64_t teamId,
                                                        const std::string& password) {
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, tg->game);
  if (!questions) return Fail(questions.error());
  Result<std::vector<repos::TeamAnswer>> stored = answersRepo_.GetAnswersByTeamID(ctx, teamId);
  if (!stored) return Fail(stored.error());
  std::vector<Answer> out;
  out.reserve(stored->size());
  for (repos::TeamAnswer& a : *stored) {
    // An answer to a question the scenario no longer has is left out of the result but stays
    // stored, so the list may be shorter than what the repository holds.
    if (questions->byCode.contains(a.QuestionCode)) out.push_back({std::move(a.QuestionCode), std::move(a.Text)});
  }
  return out;
}

Result<void> GameService::SubmitTeamAnswers(const Context& ctx, std::int64_t teamId, const std::string& password,
                                            const std::vector<Answer>& answers) {
  // Lengths are checked before anything is read, so an oversized answer fails with
  // ErrAnswerTooLong whatever the team, password or game.
  for (const Answer& a : answers) {
    if (Result<void> r = CheckChars(a.Text, limits::kAnswerChars, ErrAnswerTooLong); !r) return r;
  }
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  const std::string& status = tg->game.Status;
  if (status == kStatusFinish) return Fail(ErrGameFinished);
  // A paused game still takes answers. Any status other than run, pause or finish counts as not
  // started.
  if (status != kStatusRun && status != kStatusPause) return Fail(ErrGameNotStarted);
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, tg->game);
  if (!questions) return Fail(questions.error());
  std::vector<repos::TeamAnswer> rows;
  rows.reserve(answers.size());
  for (const Answer& a : answers) {
    // One unknown question refuses the whole submit, before anything is written.
    if (!questions->byCode.contains(a.QuestionCode)) return Fail(ErrQuestionNotFound);
    rows.push_back(repos::TeamAnswer{.TeamId = teamId, .QuestionCode = a.QuestionCode, .Text = a.Text, .Score = {}});
  }
  // An empty submit succeeds without a change or an event, but only after the password and the
  // game's status have passed.
  if (rows.empty()) return {};
  // Counts each question once for the event: answers to A, B and A give 2. The views point into
  // rows, which therefore must not change until the event is published.
  std::unordered_set<std::string_view> codes;
  for (const repos::TeamAnswer& r : rows) codes.insert(r.QuestionCode);
  return changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    // The team's lock, so that two submits of one team are measured one after the other.
    return change.teams.WithTeamLock(ctx, teamId, [&](repos::TeamLock&) -> Result<void> {
      // Read again under the lock and through the change's own repository, so the budget is
      // measured against what an earlier submit of this team left.
      Result<std::vector<repos::TeamAnswer>> stored = change.answers.GetAnswersByTeamID(ctx, teamId);
      if (!stored) return Fail(stored.error());
      if (Result<void> r = CheckAnswersBudget(CountAnswersBytes(*stored, answers)); !r) return r;
      if (Result<void> r = change.answers.UpsertAnswers(ctx, teamId, rows); !r) return r;
      // The number of answers, never their texts: the organiser's page reads them itself.
      return publish(ctx, change.events,
                     repos::GameEvent(repos::kEventAnswers, tg->team.GameId, teamId)
                         .Add("count", static_cast<std::int64_t>(codes.size())));
    });
  });
}

// Scores a question only if the game's scenario has it. The score goes to the repository and into
// the event as given, including when it is empty.
Result<void> GameService::SetTeamAnswerScore(const Context& ctx, std::int64_t teamId, const std::string& questionCode,
                                             std::optional<std::int32_t> score) {
  Result<TeamAndGame> tg = readTeamAndGame(ctx, teamId);
  if (!tg) return Fail(tg.error());
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, tg->game);
  if (!questions) return Fail(questions.error());
  if (!questions->byCode.contains(questionCode)) return Fail(ErrQuestionNotFound);
  return changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    if (Result<void> r = change.answers.SetAnswerScore(ctx, teamId, questionCode, score); !r) return r;
    return publish(ctx, change.events,
                   repos::GameEvent(repos::kEventScore, tg->team.GameId, teamId)
                       .Add("question", questionCode)
                       .Add("score", score));
  });
}

// Builds a table with a row for each listed team and a cell for each question, answered or not.
Result<GameAnswers> GameService::GetGameAnswers(const Context& ctx, std::int64_t gameId) {
  Result<repos::Game> game = gamesRepo_.GetGameByID(ctx, gameId);
  if (!game) return Fail(game.error());
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, *game);
  if (!questions) return Fail(questions.error());
  Result<std::vector<repos::Team>> teams = teamsRepo_.GetTeamsByGameID(ctx, gameId, limits::kTeamListRows);
  if (!teams) return Fail(teams.error());
  Result<std::vector<repos::TeamAnswer>> stored = answersRepo_.GetAnswersByGameID(ctx, gameId);
  if (!stored) return Fail(stored.error());

  // Holds pointers into stored, so that vector must stay in place and unchanged until the last row
  // is built.
  std::unordered_map<std::int64_t, std::unordered_map<std::string, const repos::TeamAnswer*>> byTeam;
  for (const repos::TeamAnswer& a : *stored) {
    if (questions->byCode.contains(a.QuestionCode)) byTeam[a.TeamId][a.QuestionCode] = &a;
  }
  GameAnswers out;
  out.Teams.reserve(teams->size());
  for (const repos::Team& t : *teams) {
    TeamAnswers entry{.Team = MapTeam(t), .Answers = {}};
    entry.Answers.reserve(questions->list.size());
    const auto answered = byTeam.find(t.ID);
    for (const story::Question& q : questions->list) {
      const repos::TeamAnswer* a = nullptr;
      if (answered != byTeam.end()) {
        if (auto it = answered->second.find(q.Code); it != answered->second.end()) a = it->second;
      }
      // Cells follow the order of the scenario's questions. With three questions and only the
      // second answered, the team gets an empty text, its answer, and an empty text, so the same
      // index means the same question in every row.
      entry.Answers.push_back(a ? AnswerScore{a->QuestionCode, a->Text, a->Score} : AnswerScore{q.Code, "", {}});
    }
    out.Teams.push_back(std::move(entry));
  }
  // Moved only now, because the loop above still walks the list for each team.
  out.Questions = std::move(questions->list);
  return out;
}

}  // namespace quillmoor::game_service
