#include "internal/services/game_service/game_service.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/modules/file_storage/file_storage.h"
#include "internal/platform/text.h"

namespace quillmoor::game_service {
namespace {

using limits::CheckChars;

Result<void> CheckGameFields(std::string_view name, std::string_view description) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrGameNameTooLong); !r) return r;
  return CheckChars(description, limits::kDescriptionChars, ErrGameDescriptionTooLong);
}

// The bytes of the texts a told story holds: what its answer costs, less a little framing.
std::size_t TextBytes(const story::Story& s) {
  std::size_t n = s.Introduction ? s.Introduction->Text.size() + s.Introduction->Audio.size() : 0;
  for (const story::Place& p : s.Places) {
    n += p.Code.size() + p.Name.size() + p.Text.size() + p.Image.size();
    for (const story::Application& a : p.Applications) n += a.Name.size() + a.Image.size() + a.FileType.size();
    for (const story::Door& d : p.Doors) {
      n += d.Code.size() + d.Name.size();
      for (const story::Key& k : d.Keys) n += k.Name.size();
    }
    for (const story::Key& k : p.Keys) n += k.Name.size();
  }
  for (const story::Question& q : s.Questions) n += q.Code.size() + q.Text.size() + q.Answer.size();
  return n;
}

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
  unsigned diff = given.size() == stored.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    const unsigned b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0U;
    diff |= a ^ b;
  }
  return diff == 0;
}

AnswersBytes CountAnswersBytes(const std::vector<repos::TeamAnswer>& stored, const std::vector<Answer>& submitted) {
  std::unordered_map<std::string_view, std::size_t> bytes;
  AnswersBytes out;
  for (const repos::TeamAnswer& a : stored) {
    bytes[a.QuestionCode] = a.Text.size();
    out.before += a.Text.size();
  }
  for (const Answer& a : submitted) bytes[a.QuestionCode] = a.Text.size();
  for (const auto& [code, n] : bytes) out.after += n;
  return out;
}

Result<void> CheckAnswersBudget(const AnswersBytes& bytes) {
  if (bytes.after <= limits::kTeamAnswerBytes || bytes.after <= bytes.before) return {};
  return Fail(ErrTeamAnswersTooLarge);
}

std::size_t EvidenceRowBytes(std::string_view name, std::string_view image, std::string_view fileType,
                             std::size_t domainBytes) {
  return name.size() + image.size() + fileType.size() + domainBytes + limits::kEvidenceRowBytes;
}

std::shared_ptr<const StoryCache::Entry> StoryCache::Find(std::int64_t scenarioId) const {
  // Entries never change once made, so the caller reads one outside the lock.
  std::lock_guard<std::mutex> hold(mu_);
  auto it = entries_.find(scenarioId);
  return it == entries_.end() ? nullptr : it->second;
}

void StoryCache::Put(std::int64_t scenarioId, std::string text, std::shared_ptr<const story::Story> story) {
  auto entry = std::make_shared<const Entry>(Entry{std::move(text), std::move(story)});
  std::lock_guard<std::mutex> hold(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(scenarioId)) entries_.clear();
  entries_[scenarioId] = std::move(entry);
}

void ToldStories::Put(std::int64_t teamId, std::shared_ptr<const story::Story> scenario,
                      std::vector<std::string> codes, story::Story told) {
  auto entry = std::make_unique<Entry>(Entry{teamId, std::move(scenario), std::move(codes), std::move(told)});
  std::unique_ptr<Entry> old;  // freed outside the lock
  std::lock_guard<std::mutex> hold(mu_);
  old = std::exchange(slots_[static_cast<std::uint64_t>(teamId) % slots_.size()], std::move(entry));
}

std::optional<story::Story> ToldStories::Take(std::int64_t teamId, const std::shared_ptr<const story::Story>& scenario,
                                              const std::vector<std::string>& codes) {
  std::unique_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> hold(mu_);
    std::unique_ptr<Entry>& slot = slots_[static_cast<std::uint64_t>(teamId) % slots_.size()];
    if (!slot || slot->teamId != teamId) return std::nullopt;
    entry = std::move(slot);
  }
  if (entry->scenario != scenario || entry->codes != codes) return std::nullopt;
  return std::move(entry->told);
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
  a.FileType = record.FileType.empty() ? file_storage::FileType(a.Image) : record.FileType;
  return a;
}

std::vector<story::Application> GameService::mapApplications(const std::vector<repos::Application>& records) const {
  std::vector<story::Application> out;
  out.reserve(records.size());
  for (const repos::Application& r : records) out.push_back(mapApplication(r));
  return out;
}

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
Result<void> GameService::PlayGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::PlayGame, kStatusRun);
}
Result<void> GameService::FinishGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::FinishGame, kStatusFinish);
}
Result<void> GameService::ResetGame(const Context& ctx, std::int64_t id) {
  return changeState(ctx, id, &repos::IGamesRepo::ResetGame, kStatusDraft);
}

Result<Team> GameService::AddTeam(const Context& ctx, std::int64_t creatorId, std::int64_t gameId,
                                  const std::string& name) {
  if (Result<void> r = CheckChars(name, limits::kNameChars, ErrTeamNameTooLong); !r) return Fail(r.error());
  Result<std::string> password = passwordGenerator_.Generate();
  if (!password) return Fail(password.error());
  Team t;
  Result<void> added = changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    Result<std::int64_t> teams = change.teams.LockGameAndCountTeams(ctx, gameId);
    if (!teams) return Fail(teams.error());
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
    Result<repos::Team> team = change.teams.GetTeamByID(ctx, teamId);
    if (!team) return Fail(team.error());
    if (Result<void> r = change.teams.DeleteTeam(ctx, teamId); !r) return r;
    return publish(ctx, change.events, repos::GameEvent(repos::kEventTeamRemoved, team->GameId, teamId));
  });
}

Result<void> GameService::publish(const Context& ctx, repos::IGameEventsRepo& events,
                                  const repos::GameEvent& event) const {
  if (events_ == GameEvents::kOff) return {};
  Result<std::int64_t> seq = events.Publish(ctx, event);
  if (!seq) return Fail(seq.error());
  return {};
}

// ---- inner steps of play -----------------------------------------------------------------------

Result<repos::Team> GameService::checkTeam(const Context& ctx, std::int64_t teamId, const std::string& password) {
  Result<repos::Team> team = teamsRepo_.GetTeamByID(ctx, teamId);
  if (!team) return Fail(team.error());
  if (!SamePassword(password, team->Password)) return Fail(ErrTeamNotFound);
  return team;
}

Result<GameService::TeamAndGame> GameService::getTeamAndGame(const Context& ctx, std::int64_t teamId,
                                                             const std::string& password) {
  Result<repos::Team> team = checkTeam(ctx, teamId, password);
  if (!team) return Fail(team.error());
  Result<repos::Game> game = gamesRepo_.GetGameByID(ctx, team->GameId);
  if (!game) return Fail(game.error());
  return TeamAndGame{std::move(*team), std::move(*game)};
}

Result<GameService::TeamAndGame> GameService::readTeamAndGame(const Context& ctx, std::int64_t teamId) {
  Result<repos::Team> team = teamsRepo_.GetTeamByID(ctx, teamId);
  if (!team) return Fail(team.error());
  Result<repos::Game> game = gamesRepo_.GetGameByID(ctx, team->GameId);
  if (!game) return Fail(game.error());
  return TeamAndGame{std::move(*team), std::move(*game)};
}

Result<std::shared_ptr<const story::Story>> GameService::getStory(const Context& ctx, std::int64_t scenarioId) {
  // The stored row decides: a parsed story is reused only for exactly the text it came from.
  std::shared_ptr<const StoryCache::Entry> known = stories_.Find(scenarioId);
  Result<std::optional<std::string>> changed =
      scenariosRepo_.GetChangedStoryByID(ctx, scenarioId, known ? std::string_view(known->text) : std::string_view());
  if (!changed) return Fail(changed.error());
  // Without a remembered story, an empty stored text comes back as unchanged (it equals "").
  if (!*changed && known) return known->story;
  std::string text = changed->value_or(std::string());

  // Parsed from the row just read, so the text and the story kept beside it always agree.
  Result<story::Story> read = scenarioService_.getStory(text);
  if (!read) return Fail(read.error());
  auto parsed = std::make_shared<const story::Story>(std::move(*read));
  stories_.Put(scenarioId, std::move(text), parsed);
  return parsed;
}

Result<GameService::Questions> GameService::getScenarioQuestionsByCode(const Context& ctx, std::int64_t scenarioId) {
  Result<std::shared_ptr<const story::Story>> s = getStory(ctx, scenarioId);
  if (!s) return Fail(s.error());
  Questions q;
  q.list = (*s)->Questions;
  for (std::size_t i = 0; i < q.list.size(); ++i) q.byCode[q.list[i].Code] = i;  // a later twin wins
  return q;
}

// ---- play --------------------------------------------------------------------------------------

Result<TeamStory> GameService::GetTeamActions(const Context& ctx, std::int64_t teamId, const std::string& password) {
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  Result<std::vector<std::string>> codes = actionsRepo_.GetActionsByTeamID(ctx, teamId);
  if (!codes) return Fail(codes.error());
  Result<std::shared_ptr<const story::Story>> scenario = getStory(ctx, tg->game.ScenarioId);
  if (!scenario) return Fail(scenario.error());
  std::optional<story::Story> told = told_.Take(teamId, *scenario, *codes);
  if (!told) told = storyteller_.GetStory(**scenario, *codes);
  return TeamStory{std::move(*told), mapGame(tg->game)};
}

Result<void> GameService::AddTeamAction(const Context& ctx, std::int64_t teamId, const std::string& password,
                                        const std::string& code) {
  if (Result<void> r = CheckChars(code, limits::kCodeChars, ErrMoveCodeTooLong); !r) return r;
  Result<repos::Team> team = checkTeam(ctx, teamId, password);
  if (!team) return Fail(team.error());
  // The game and the scenario are read before the lock: the lock's transaction holds one pool
  // connection and must not wait for another one.
  Result<repos::Game> game = gamesRepo_.GetGameByID(ctx, team->GameId);
  if (!game) return Fail(game.error());
  Result<std::shared_ptr<const story::Story>> scenario = getStory(ctx, game->ScenarioId);
  if (!scenario) return Fail(scenario.error());

  std::vector<std::string> codes;
  story::Story told;
  Result<void> moved = teamsRepo_.WithTeamLock(ctx, teamId, [&](repos::TeamLock& lock) -> Result<void> {
    Result<repos::AddedAction> stored = lock.actions.AddActionAndGetActions(ctx, teamId, code);
    if (!stored) return Fail(stored.error());
    codes = std::move(stored->Codes);
    // Counted with the new move, which the failure rolls back with the rest.
    if (codes.size() > limits::kTeamMoves) return Fail(ErrTooManyMoves);
    told = storyteller_.GetStory(**scenario, codes);
    if (TextBytes(told) > limits::kToldStoryBytes) return Fail(ErrToldStoryTooLarge);
    std::vector<repos::Application> earned;
    std::size_t earnedBytes = 0;
    if (!told.Places.empty()) {
      for (const story::Application& a : told.Places.back().Applications) {
        repos::Application& e = earned.emplace_back();
        e.Name = cleaner_.ClearText(a.Name);
        e.Image = stripDomain(a.Image);
        e.FileType = a.FileType.empty() ? file_storage::FileType(e.Image) : a.FileType;
        earnedBytes += EvidenceRowBytes(e.Name, e.Image, e.FileType, domain_.size());
      }
    }
    if (!earned.empty()) {
      // Under the team's lock: no other move of the team adds evidence meanwhile.
      Result<std::int64_t> held = lock.applications.GetApplicationsBytesByTeamIDAndState(
          ctx, teamId, std::string(kEvidenceNeed),
          static_cast<std::int64_t>(EvidenceRowBytes("", "", "", domain_.size())));
      if (!held) return Fail(held.error());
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
  if (!moved) return moved;
  told_.Put(teamId, std::move(*scenario), std::move(codes), std::move(told));
  return {};
}

Result<void> GameService::DeleteLastTeamAction(const Context& ctx, std::int64_t teamId) {
  Result<TeamAndGame> tg = readTeamAndGame(ctx, teamId);
  if (!tg) return Fail(tg.error());
  Result<std::shared_ptr<const story::Story>> scenario = getStory(ctx, tg->game.ScenarioId);
  if (!scenario) return Fail(scenario.error());

  return teamsRepo_.WithTeamLock(ctx, teamId, [&](repos::TeamLock& lock) -> Result<void> {
    Result<std::vector<std::string>> codes = lock.actions.GetActionsByTeamID(ctx, teamId);
    if (!codes) return Fail(codes.error());
    story::Story told = storyteller_.GetStory(**scenario, *codes);
    if (!told.Places.empty()) {
      for (const story::Application& a : told.Places.back().Applications) {
        if (Result<void> r = lock.applications.DeleteApplicationByTeamIdAndName(ctx, teamId, a.Name); !r) return r;
      }
    }
    Result<std::int64_t> removed = lock.actions.DeleteLastActionByTeamId(ctx, teamId);
    if (!removed) return Fail(removed.error());
    return publish(ctx, lock.events,
                   repos::GameEvent(repos::kEventUndo, lock.team.GameId, teamId).Add("action", *removed));
  });
}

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
  if (!given && Is(given.error(), ErrTeamNotFound)) return Fail(ErrApplicationNotFound);
  return given;
}

Result<std::vector<Answer>> GameService::GetTeamAnswers(const Context& ctx, std::int64_t teamId,
                                                        const std::string& password) {
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, tg->game.ScenarioId);
  if (!questions) return Fail(questions.error());
  Result<std::vector<repos::TeamAnswer>> stored = answersRepo_.GetAnswersByTeamID(ctx, teamId);
  if (!stored) return Fail(stored.error());
  std::vector<Answer> out;
  out.reserve(stored->size());
  for (repos::TeamAnswer& a : *stored) {
    if (questions->byCode.contains(a.QuestionCode)) out.push_back({std::move(a.QuestionCode), std::move(a.Text)});
  }
  return out;
}

Result<void> GameService::SubmitTeamAnswers(const Context& ctx, std::int64_t teamId, const std::string& password,
                                            const std::vector<Answer>& answers) {
  for (const Answer& a : answers) {
    if (Result<void> r = CheckChars(a.Text, limits::kAnswerChars, ErrAnswerTooLong); !r) return r;
  }
  Result<TeamAndGame> tg = getTeamAndGame(ctx, teamId, password);
  if (!tg) return Fail(tg.error());
  const std::string& status = tg->game.Status;
  if (status == kStatusFinish) return Fail(ErrGameFinished);
  if (status != kStatusRun && status != kStatusPause) return Fail(ErrGameNotStarted);
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, tg->game.ScenarioId);
  if (!questions) return Fail(questions.error());
  std::vector<repos::TeamAnswer> rows;
  rows.reserve(answers.size());
  for (const Answer& a : answers) {
    if (!questions->byCode.contains(a.QuestionCode)) return Fail(ErrQuestionNotFound);
    rows.push_back(repos::TeamAnswer{.TeamId = teamId, .QuestionCode = a.QuestionCode, .Text = a.Text, .Score = {}});
  }
  if (rows.empty()) return {};
  std::unordered_set<std::string_view> codes;
  for (const repos::TeamAnswer& r : rows) codes.insert(r.QuestionCode);
  return changes_.InGameChange(ctx, [&](repos::GameChange& change) -> Result<void> {
    // The team's lock, so that two submits of one team are measured one after the other.
    return change.teams.WithTeamLock(ctx, teamId, [&](repos::TeamLock&) -> Result<void> {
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

Result<void> GameService::SetTeamAnswerScore(const Context& ctx, std::int64_t teamId, const std::string& questionCode,
                                             std::optional<std::int32_t> score) {
  Result<TeamAndGame> tg = readTeamAndGame(ctx, teamId);
  if (!tg) return Fail(tg.error());
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, tg->game.ScenarioId);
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

Result<GameAnswers> GameService::GetGameAnswers(const Context& ctx, std::int64_t gameId) {
  Result<repos::Game> game = gamesRepo_.GetGameByID(ctx, gameId);
  if (!game) return Fail(game.error());
  Result<Questions> questions = getScenarioQuestionsByCode(ctx, game->ScenarioId);
  if (!questions) return Fail(questions.error());
  Result<std::vector<repos::Team>> teams = teamsRepo_.GetTeamsByGameID(ctx, gameId, limits::kTeamListRows);
  if (!teams) return Fail(teams.error());
  Result<std::vector<repos::TeamAnswer>> stored = answersRepo_.GetAnswersByGameID(ctx, gameId);
  if (!stored) return Fail(stored.error());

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
      entry.Answers.push_back(a ? AnswerScore{a->QuestionCode, a->Text, a->Score} : AnswerScore{q.Code, "", {}});
    }
    out.Teams.push_back(std::move(entry));
  }
  out.Questions = std::move(questions->list);
  return out;
}

}  // namespace quillmoor::game_service
