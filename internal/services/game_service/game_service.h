// The game service: games and their teams for the organisers, and team play — a team's moves,
// its told story, the evidence its moves earn, its answers and their scores.
//
//   organiser: GamesRepo / TeamsRepo ──mapGame──▶ Game (GetFullGame: + scenario, move counts,
//              pending evidence, in five statements whatever the number of teams)
//   move:      team check ─▶ game (with the scenario's version) ─▶ parsed story (StoryCache) ─▶
//              WithTeamLock{ store the move with the team's mark before it (one statement),
//              carry the team's telling on by the new move (Tellings; every move is read only
//              when the marks differ), store the last place's evidence } ─▶ one commit; the
//              telling is kept for the team's next read (which reads the mark, not the moves)
//   undo:      team ─▶ game ─▶ scenario ─▶ WithTeamLock{ read all moves, tell, delete the
//              last place's evidence, delete the move } ─▶ one commit
//
// Every operation that changes a game (a move, an undo, a hand-over, answers, a score, a state
// change, a team added or removed) publishes one event of the game (GameEventsRepo) as the last
// statement of its transaction; a change that fails or is refused publishes nothing.
//
// The moves and undos of one team hold the team's row lock in PostgreSQL, so they run one after
// the other across threads and processes; evidence always belongs to the move that earned it,
// and a failing move or undo leaves nothing half done. The story itself is never stored: it is
// told from the scenario and all of the team's moves whenever it is needed, carried on from the
// telling this process last made for the team when that told a beginning of those moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/modules/cleaner/cleaner.h"
#include "internal/modules/limits/limits.h"
#include "internal/modules/password_generator/password_generator.h"
#include "internal/modules/story/story.h"
#include "internal/modules/storytelling/storytelling.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/shared_text.h"
#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/game_changes/game_changes.h"
#include "internal/repos/game_events_repo/game_events_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/records/records.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "internal/services/scenarios_service/scenarios_service.h"

namespace quillmoor::game_service {

inline const Error ErrQuestionNotFound = Error::New("Вопрос не найден", Code::kNotFound);
inline const Error ErrGameFinished =
    Error::New("Игра завершена, ответы больше нельзя изменять", Code::kFailedPrecondition);
inline const Error ErrGameNotStarted =
    Error::New("Игра не начата, отвечать на вопросы нельзя", Code::kFailedPrecondition);
// Refusals of what is too long or too much to store (limits.h); nothing is written when one is given.
inline const Error ErrMoveCodeTooLong = limits::TooLong("Код хода", limits::kCodeChars);
inline const Error ErrTooManyMoves = Error::New(
    "Команда уже сделала " + std::to_string(limits::kTeamMoves) + " ходов, больше нельзя", Code::kResourceExhausted);
inline const Error ErrToldStoryTooLarge = Error::New(
    "История команды стала бы больше " + std::to_string(limits::kToldStoryBytes >> 20) + " МиБ, ход не сделан",
    Code::kResourceExhausted);
inline const Error ErrAnswerTooLong = limits::TooLong("Ответ команды", limits::kAnswerChars);
inline const Error ErrGameNameTooLong = limits::TooLong("Название игры", limits::kNameChars);
inline const Error ErrGameDescriptionTooLong = limits::TooLong("Описание игры", limits::kDescriptionChars);
inline const Error ErrTeamNameTooLong = limits::TooLong("Название команды", limits::kNameChars);
inline const Error ErrTooManyTeams =
    Error::New("В игре уже " + std::to_string(limits::kGameTeams) + " команд, больше нельзя", Code::kResourceExhausted);
inline const Error ErrTeamAnswersTooLarge =
    Error::New("Ответы команды вместе заняли бы больше " + std::to_string(limits::kTeamAnswerBytes >> 10) +
                   " КиБ, ответы не сохранены",
               Code::kResourceExhausted);
inline const Error ErrTeamEvidenceTooLarge =
    Error::New("Невыданные улики команды заняли бы больше " + std::to_string(limits::kTeamEvidenceBytes >> 10) +
                   " КиБ, ход не сделан",
               Code::kResourceExhausted);
using repos::ErrActionsNotFound;
using repos::ErrApplicationNotFound;
using repos::ErrGameNotFound;
using repos::ErrTeamNotFound;

inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusRun = "run";
inline constexpr std::string_view kStatusPause = "pause";
inline constexpr std::string_view kStatusFinish = "finish";
inline constexpr std::string_view kEvidenceNeed = "need";
inline constexpr std::string_view kEvidenceDone = "done";

// A team as the service hands it out. ActionsCount and Applications (the evidence earned and
// not yet handed over, images as URLs) are filled only in the full game view.
struct Team {
  std::int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Password;
  std::int64_t ActionsCount = 0;
  std::vector<story::Application> Applications;
};

// A game as the service hands it out; Scenario (without its story) and Teams only in the full
// view.
struct Game {
  std::int64_t ID = 0;
  std::string Name;
  std::string Description;
  repos::Timestamp StartAt{};
  std::string Status;
  std::optional<scenarios_service::Scenario> Scenario;
  std::vector<Team> Teams;
  std::optional<repos::Timestamp> StartedAt;
  std::optional<repos::Timestamp> EndedAt;
};

// What a team reads: its told story and its game (without scenario and teams).
struct TeamStory {
  story::Story Story;
  game_service::Game Game;
  // Asked for in a form: the places written in it, and then Story holds none.
  std::optional<SharedText> Places = std::nullopt;
};

struct Answer {
  std::string QuestionCode;
  std::string Text;
};

struct AnswerScore {
  std::string QuestionCode;
  std::string Text;
  std::optional<std::int32_t> Score;  // absent when not scored
};

struct TeamAnswers {
  game_service::Team Team;  // ID, Name, Status and Password
  std::vector<AnswerScore> Answers;
};

// The organiser's answer sheet: the scenario's questions (with the reference answers) in
// scenario order, and per team one entry per question.
struct GameAnswers {
  std::vector<story::Question> Questions;
  std::vector<TeamAnswers> Teams;
};

// The three team operations an AI agent plays with (the MCP tool server holds the game service
// through this). The team proves itself with its id and password.
class GamePlayer {
 public:
  virtual ~GamePlayer() = default;
  virtual Result<void> AddTeamAction(const Context& ctx, std::int64_t teamId, const std::string& password,
                                     const std::string& code) = 0;
  virtual Result<TeamStory> GetTeamActions(const Context& ctx, std::int64_t teamId, const std::string& password) = 0;
  // The same with the places written in form when every one of them has a text in it (else
  // as GetTeamActions gives them).
  virtual Result<TeamStory> GetTeamActionsIn(const Context& ctx, std::int64_t teamId, const std::string& password,
                                             const storytelling::EntryForm& form) {
    (void)form;
    return GetTeamActions(ctx, teamId, password);
  }
  virtual Result<void> SubmitTeamAnswers(const Context& ctx, std::int64_t teamId, const std::string& password,
                                         const std::vector<Answer>& answers) = 0;
};

// Parsed scenario stories by scenario id, each with the version of the row it was parsed from.
// Every call reads the version with the game and takes a story only for exactly that version,
// so a remembered story is never stale, in any process, whoever wrote the row; the story's
// text is read only for a version not parsed here yet. Holds at most capacity stories; safe for
// concurrent use (the lock is never held during I/O).
class StoryCache {
 public:
  explicit StoryCache(std::size_t capacity = 64) : capacity_(capacity) {}
  // The story parsed from exactly that version of the row, or nullptr.
  std::shared_ptr<const story::Story> Find(std::int64_t scenarioId, std::int64_t version) const;
  // Keeps the newest version of each scenario.
  void Put(std::int64_t scenarioId, std::int64_t version, std::shared_ptr<const story::Story> story);

 private:
  struct Entry {
    std::int64_t version;
    std::shared_ptr<const story::Story> story;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, Entry> entries_;
};

// The tellings of the teams that played lately, each with the mark of the stored moves it was
// told from, so that a move or a read carries the team's telling on instead of telling every
// move afresh. Whoever takes one checks that it was told from the current parsed story and
// from exactly the stored moves (the mark, or failing that a beginning of the codes), so it
// always tells what telling afresh would. A telling in use is out of the cache: no two threads
// touch one. Bounded by the bytes of the texts held (the written entries with them), the least
// recently used going first; safe for concurrent use.
class Tellings {
 public:
  struct Kept {
    std::unique_ptr<storytelling::Telling> telling;  // null when none is kept
    repos::MovesMark mark;
  };
  explicit Tellings(std::size_t budgetBytes = std::size_t{256} << 20) : budget_(budgetBytes) {}
  // The team's telling, now out of the cache.
  Kept Take(std::int64_t teamId);
  void Put(std::int64_t teamId, std::unique_ptr<storytelling::Telling> telling, repos::MovesMark mark);

 private:
  struct Entry {
    std::unique_ptr<storytelling::Telling> telling;
    repos::MovesMark mark;
    std::size_t bytes;
    std::list<std::int64_t>::iterator age;
  };
  const std::size_t budget_;
  std::mutex mu_;
  std::unordered_map<std::int64_t, Entry> entries_;
  std::list<std::int64_t> ages_;  // team ids, the most recently put first
  std::size_t bytes_ = 0;
};

// Whether the changes publish their events. Off only to measure what the events cost.
enum class GameEvents { kPublished, kOff };

// Holds references to its stores and modules (which outlive it), the file domain and the cache of
// parsed stories; one instance serves every thread. It checks no roles: the handlers do.
class GameService final : public GamePlayer {
 public:
  GameService(repos::IGamesRepo& gamesRepo, repos::ITeamsRepo& teamsRepo, repos::IScenariosRepo& scenariosRepo,
              scenarios_service::ScenarioService& scenarioService, std::string domain,
              password_generator::IPasswordGenerator& passwordGenerator, const storytelling::IStory& storyteller,
              repos::IActionsRepo& actionsRepo, repos::IApplicationsRepo& applicationsRepo,
              repos::ITeamAnswersRepo& answersRepo, const cleaner::ICleaner& cleaner, repos::IGameChanges& changes,
              GameEvents events = GameEvents::kPublished);

  // ---- games and teams ----

  Result<std::int64_t> AddGame(const Context& ctx, const std::string& name, const std::string& description,
                               std::chrono::system_clock::time_point startAt, std::int32_t scenarioId);
  // Newest first, without scenario, teams, start and end times.
  Result<std::vector<Game>> GetGames(const Context& ctx);
  // Without scenario and teams.
  Result<Game> GetGame(const Context& ctx, std::int64_t id);
  // With the scenario (deleted or not) and the teams, newest first, each with its move count
  // and its evidence still to hand over. Five statements whatever the number of teams.
  Result<Game> GetFullGame(const Context& ctx, std::int64_t id);
  Result<void> UpdateGame(const Context& ctx, std::int64_t id, const std::string& name, const std::string& description,
                          std::chrono::system_clock::time_point startAt, std::int32_t scenarioId);
  Result<void> DeleteGame(const Context& ctx, std::int64_t id);
  // The state operations apply in every status; ResetGame leaves teams and their play alone.
  Result<void> StartGame(const Context& ctx, std::int64_t id);
  Result<void> PauseGame(const Context& ctx, std::int64_t id);
  Result<void> PlayGame(const Context& ctx, std::int64_t id);
  Result<void> FinishGame(const Context& ctx, std::int64_t id);
  Result<void> ResetGame(const Context& ctx, std::int64_t id);
  // A team with a generated password; the view carries the id and the password only. Counted
  // against the game's cap under a lock on the game's row.
  Result<Team> AddTeam(const Context& ctx, std::int64_t creatorId, std::int64_t gameId, const std::string& name);
  Result<void> UpdateTeam(const Context& ctx, std::int64_t teamId, const std::string& name);
  Result<void> DeleteTeam(const Context& ctx, std::int64_t teamId);

  // ---- play: the team operations check the password ----

  // In every game status. A wrong id and a wrong password both give ErrTeamNotFound.
  Result<TeamStory> GetTeamActions(const Context& ctx, std::int64_t teamId, const std::string& password) override;
  // The places written in form as the team's telling keeps them, so that a long story is not
  // copied and written anew on every read.
  Result<TeamStory> GetTeamActionsIn(const Context& ctx, std::int64_t teamId, const std::string& password,
                                     const storytelling::EntryForm& form) override;
  // The id of the team's game, refused as GetTeamActions refuses a team, with no story told.
  Result<std::int64_t> GetTeamGameId(const Context& ctx, std::int64_t teamId, const std::string& password);
  // Stores the code as typed and the evidence the move earns, atomically under the team's lock;
  // in every game status. Refused when that evidence would pass the team's budget.
  Result<void> AddTeamAction(const Context& ctx, std::int64_t teamId, const std::string& password,
                             const std::string& code) override;
  // Undoes the newest move and deletes the evidence it earned (whatever its status), atomically
  // under the team's lock. ErrActionsNotFound when the team has no moves.
  Result<void> DeleteLastTeamAction(const Context& ctx, std::int64_t teamId);
  // Marks every evidence row of the team with exactly that name handed over, under the team's
  // lock; ErrApplicationNotFound when there is none (or no such team).
  Result<void> GiveTeamApplications(const Context& ctx, std::int64_t teamId, const std::string& name);
  // The team's answers to the scenario's current questions, by question code.
  Result<std::vector<Answer>> GetTeamAnswers(const Context& ctx, std::int64_t teamId, const std::string& password);
  // Only while the game runs or pauses; every code must be a question of the scenario, or
  // nothing is stored. All of the answers are stored, or (on a failure) none; measured against
  // the team's budget under the team's lock, so that two submits cannot pass it together.
  Result<void> SubmitTeamAnswers(const Context& ctx, std::int64_t teamId, const std::string& password,
                                 const std::vector<Answer>& answers) override;
  // An absent score clears it; in every game status.
  Result<void> SetTeamAnswerScore(const Context& ctx, std::int64_t teamId, const std::string& questionCode,
                                  std::optional<std::int32_t> score);
  Result<GameAnswers> GetGameAnswers(const Context& ctx, std::int64_t gameId);

  // ---- mappings ----

  // A stored game as a view: the attached scenario record (if any) as a scenario view without
  // story whose image is the domain and the stored image, or "question.png"; the attached
  // teams with no counts and no evidence.
  Game mapGame(const repos::Game& record) const;
  // An evidence file reference as a URL: empty, already prefixed and absolute http(s)
  // references (any letter case) stay; any other gets the domain in front.
  std::string prefixDomain(std::string_view reference) const;
  // A stored evidence row as an item: image as a URL, the stored file type or else the file
  // kind of that URL.
  story::Application mapApplication(const repos::Application& record) const;
  std::vector<story::Application> mapApplications(const std::vector<repos::Application>& records) const;

 private:
  // The team, its game and, when asked for, its moves' mark: one statement.
  struct TeamAndGame {
    repos::Team team;
    repos::Game game;
    repos::MovesMark mark;
  };
  // The scenario's questions in order and, by code, the index of the last one with that code.
  struct Questions {
    std::vector<story::Question> list;
    std::unordered_map<std::string, std::size_t> byCode;
  };

  // The team, if the password is its own; ErrTeamNotFound alike for a wrong id or password.
  Result<TeamAndGame> getTeamAndGame(const Context& ctx, std::int64_t teamId, const std::string& password,
                                     bool with_mark = false);
  // The team's story, its places written in form when one is given.
  Result<TeamStory> readTeamStory(const Context& ctx, std::int64_t teamId, const std::string& password,
                                  const storytelling::EntryForm* form);
  // The team and its game, no password.
  Result<TeamAndGame> readTeamAndGame(const Context& ctx, std::int64_t teamId);
  // The game's scenario story with file URLs, as the scenario service reads it; parsed once per
  // version of the row, the text read only for a version not parsed yet.
  Result<std::shared_ptr<const story::Story>> getStory(const Context& ctx, const repos::Game& game);
  Result<Questions> getScenarioQuestionsByCode(const Context& ctx, const repos::Game& game);
  // The telling of codes from scenario: kept carried on when it told a beginning of codes from
  // this very story, else told afresh.
  std::unique_ptr<storytelling::Telling> tell(std::unique_ptr<storytelling::Telling> kept,
                                              const std::shared_ptr<const story::Story>& scenario,
                                              std::span<const std::string> codes) const;
  // The stored form of an evidence file reference: one leading domain removed.
  std::string stripDomain(std::string_view image) const;
  // The event as the last statement of a change, unless events are off.
  Result<void> publish(const Context& ctx, repos::IGameEventsRepo& events, const repos::GameEvent& event) const;
  // A state operation of the games store and its event, in one transaction.
  using StateOp = Result<void> (repos::IGamesRepo::*)(const Context&, std::int64_t);
  Result<void> changeState(const Context& ctx, std::int64_t id, StateOp op, std::string_view status);

  repos::IGamesRepo& gamesRepo_;
  repos::ITeamsRepo& teamsRepo_;
  repos::IScenariosRepo& scenariosRepo_;
  scenarios_service::ScenarioService& scenarioService_;
  std::string domain_;
  password_generator::IPasswordGenerator& passwordGenerator_;
  const storytelling::IStory& storyteller_;
  repos::IActionsRepo& actionsRepo_;
  repos::IApplicationsRepo& applicationsRepo_;
  repos::ITeamAnswersRepo& answersRepo_;
  const cleaner::ICleaner& cleaner_;
  repos::IGameChanges& changes_;
  const GameEvents events_;
  StoryCache stories_;
  Tellings tellings_;
};

// Byte-for-byte equality whose time depends on the lengths only, not on where the texts differ.
bool SamePassword(std::string_view given, std::string_view stored);

// The bytes of a team's answers before and after submitted replace the stored ones of their
// codes (of codes submitted twice, the later text stands).
struct AnswersBytes {
  std::size_t before = 0;
  std::size_t after = 0;
};
AnswersBytes CountAnswersBytes(const std::vector<repos::TeamAnswer>& stored, const std::vector<Answer>& submitted);
// Success unless the answers would pass kTeamAnswerBytes; answers stored over it before may
// still be replaced by no more than they hold.
Result<void> CheckAnswersBudget(const AnswersBytes& bytes);
// What one evidence row weighs in the game view, the file domain in front of its reference.
std::size_t EvidenceRowBytes(std::string_view name, std::string_view image, std::string_view fileType,
                             std::size_t domainBytes);

}  // namespace quillmoor::game_service
