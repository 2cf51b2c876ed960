// The game service through its operations, on the real PostgreSQL: the organiser's views, the
// state table, the team check, moves, undos, evidence, answers and scores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/integration/game_service/game_fixture.h"

namespace quillmoor::game_service::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Hall A1 holds a letter and a recording (upper-case extension, no type) and a door to the
// hidden study H, whose photo lives on another host; B2 holds a letter of the same name; C3
// nothing. The bomb place carries evidence the database refuses (see the trigger below).
story::Story Manor() {
  story::Story s;
  // The order matters: tests reach into this list by index, with A1 at 0, B2 at 2 and C3 at 3.
  s.Places = {
      MakePlace("A1", {Evidence("Письмо", "letter.png"), Evidence("Запись", "voice.MP3")},
                {story::Door{.Code = "H", .Name = "Дверь в кабинет", .Keys = {}}}),
      MakePlace("H", {Evidence("Фото", "HTTPS://other.example.com/photo.jpg")}, {}, /*hidden=*/true),
      MakePlace("B2", {Evidence("Письмо", "letter.png")}),
      MakePlace("C3"),
      MakePlace("BOMB", {Evidence("Улика-1", "one.pdf"), Evidence("Бомба", "bomb.png")}),
  };
  // The answer sheet and the scoring tests rely on q1 coming before q2.
  s.Questions = {story::Question{.Code = "q1", .Text = "Кто?", .Answer = "Дворецкий"},
                 story::Question{.Code = "q2", .Text = "Где?", .Answer = "В саду"}};
  return s;
}

// Every test starts with the Manor scenario, one game on it that has not been started, and one
// team without moves. Tests that need another status either call the service or set the column by
// SQL.
class GameServiceTest : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    // The parent SetUp may have stopped early and left no stack, and the helpers below would then
    // dereference a null pointer.
    if (IsSkipped() || HasFatalFailure()) return;
    scenario_ = NewScenario(Manor());
    game_ = NewGame(scenario_);
    team_ = NewTeam(game_);
  }
  // Hands back the plain result so that a test can demand success or look at the error. The code
  // goes in exactly as a team would type it.
  Result<void> Move(const std::string& code) {
    return service().AddTeamAction(Guard(), team_.ID, team_.Password, code);
  }
  std::string Status(std::int64_t game) { return Sql("SELECT status FROM games WHERE id = " + std::to_string(game)); }

  std::int64_t scenario_ = 0;
  std::int64_t game_ = 0;
  game_service::Team team_;
};

// Flattens evidence to "name|image|file_type" so that whole lists compare at once. Unlike the
// fixture's Evidence rows there is no status, and the image is the one the service returns, with
// the domain already added.
std::vector<std::string> Names(const std::vector<story::Application>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.Name + "|" + a.Image + "|" + a.FileType);
  return out;
}

// ---- games and teams ---------------------------------------------------------------------------

TEST_F(GameServiceTest, TheFullViewOfAGameWithoutTeams) {
  // A second game on the same scenario is needed because SetUp has already given game_ a team.
  std::int64_t empty = NewGame(scenario_, "Пустая");
  Result<Game> g = service().GetFullGame(Guard(), empty);
  ASSERT_THAT(g, IsOk());
  EXPECT_THAT(g->Teams, IsEmpty());
  ASSERT_TRUE(g->Scenario.has_value());
  EXPECT_EQ(g->Scenario->ID, scenario_);
  // NewScenario left the image column NULL, so the default file name appears, with the domain in
  // front.
  EXPECT_EQ(g->Scenario->Image, std::string(kDomain) + "question.png");
  // The organiser's view describes the scenario but does not carry its story.
  EXPECT_FALSE(g->Scenario->Story.has_value());
  EXPECT_EQ(g->Status, "draft");
  // No test creates an id this high in its fresh database, so it stands for a missing row here and
  // in the tests below.
  EXPECT_EQ(Outcome(service().GetFullGame(Guard(), 987654)), "Игра не найдена");
}

// A NULL and an empty image both fall back to question.png, and a set image is used as it is. The
// domain is put in front in either case, and an empty domain leaves the bare file name.
TEST_F(GameServiceTest, TheCoverImageWithAndWithoutADomain) {
  struct Case {
    std::string domain, image_sql, want;
  } cases[] = {
      {kDomain, "NULL", std::string(kDomain) + "question.png"},
      {kDomain, "''", std::string(kDomain) + "question.png"},
      {kDomain, "'cover.png'", std::string(kDomain) + "cover.png"},
      {"", "NULL", "question.png"},
      {"", "'cover.png'", "cover.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.image_sql);
    // A second stack on the same pool reads the same rows with another domain, so the scenario and
    // game from SetUp can be reused for every case.
    Stack other(pool(), c.domain);
    Sql("UPDATE scenarios SET image = " + c.image_sql + " WHERE id = " + std::to_string(scenario_));
    Result<Game> g = other.service.GetFullGame(Guard(), game_);
    ASSERT_THAT(g, IsOk());
    EXPECT_EQ(g->Scenario->Image, c.want);
  }
}

TEST_F(GameServiceTest, TheFullViewCountsMovesAndListsPendingEvidencePerTeam) {
  // Three teams cover three situations: team_ makes two moves and keeps its evidence pending, idle
  // makes no move, and handed makes one move and receives everything it earned.
  game_service::Team idle = NewTeam(game_, "Без ходов");
  game_service::Team handed = NewTeam(game_, "Всё получила");
  ASSERT_TRUE(Move("A1"));
  // No place has this code, yet the miss counts as a move, which is why the first team shows 2
  // below.
  ASSERT_TRUE(Move("zz"));
  ASSERT_THAT(service().AddTeamAction(Guard(), handed.ID, handed.Password, "B2"), IsOk());
  ASSERT_THAT(service().GiveTeamApplications(Guard(), handed.ID, "Письмо"), IsOk());
  // A deleted scenario still serves its games.
  Sql("UPDATE scenarios SET is_deleted = true WHERE id = " + std::to_string(scenario_));

  Result<Game> g = service().GetFullGame(Guard(), game_);
  ASSERT_THAT(g, IsOk());
  ASSERT_THAT(g->Teams, SizeIs(3));
  // Newest first, each with the password it was given.
  EXPECT_EQ(g->Teams[0].ID, handed.ID);
  EXPECT_EQ(g->Teams[0].Password, handed.Password);
  EXPECT_EQ(g->Teams[0].ActionsCount, 1);
  // The team did earn the letter at B2, but it was handed over, and this view lists only evidence
  // still waiting.
  EXPECT_THAT(g->Teams[0].Applications, IsEmpty());
  EXPECT_EQ(g->Teams[1].ID, idle.ID);
  EXPECT_EQ(g->Teams[1].Name, "Без ходов");
  EXPECT_EQ(g->Teams[1].ActionsCount, 0);
  EXPECT_THAT(g->Teams[1].Applications, IsEmpty());
  EXPECT_EQ(g->Teams[2].ID, team_.ID);
  EXPECT_EQ(g->Teams[2].Password, team_.Password);
  EXPECT_EQ(g->Teams[2].ActionsCount, 2);
  // Both files get the domain and a type taken from the ending, with MP3 recognised in upper case.
  // The matcher leaves the order of pending evidence open.
  EXPECT_THAT(Names(g->Teams[2].Applications),
              testing::UnorderedElementsAre(std::string("Письмо|") + kDomain + "letter.png|image",
                                            std::string("Запись|") + kDomain + "voice.MP3|audio"));
  // The flag shows that the view was built from a deleted scenario rather than failing on it.
  EXPECT_TRUE(g->Scenario->IsDeleted);
}

// An address that already starts with http or https, in any letter case, is left alone, and other
// non-empty names get the domain. A given file type wins over the ending, so clue.png marked pdf
// stays pdf. An ending such as .txt gives no type, and an empty image stays empty instead of
// turning into the bare domain.
TEST_F(GameServiceTest, EvidenceMapping) {
  struct Case {
    std::string domain, image, fileType, wantImage, wantType;
  } cases[] = {
      {kDomain, "clue.png", "", std::string(kDomain) + "clue.png", "image"},
      {kDomain, std::string(kDomain) + "clue.png", "", std::string(kDomain) + "clue.png", "image"},
      {kDomain, "HTTPS://Other.example.com/a.pdf", "", "HTTPS://Other.example.com/a.pdf", "pdf"},
      {kDomain, "Http://other.example.com/a.wav", "", "Http://other.example.com/a.wav", "audio"},
      {kDomain, "ftp-ish.txt", "", std::string(kDomain) + "ftp-ish.txt", ""},
      {kDomain, "CLUE.MP3", "", std::string(kDomain) + "CLUE.MP3", "audio"},
      {kDomain, "clue.png", "pdf", std::string(kDomain) + "clue.png", "pdf"},
      {kDomain, "", "", "", ""},
      {"", "clue.OGG", "", "clue.OGG", "audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.image);
    Stack other(pool(), c.domain);
    // The row is built in memory and mapped directly, so TeamId 1 need not exist in the database.
    story::Application a = other.service.mapApplication(
        repos::Application{.Name = "Улика", .Image = c.image, .TeamId = 1, .FileType = c.fileType});
    EXPECT_EQ(a.Name, "Улика");
    EXPECT_EQ(a.Image, c.wantImage);
    EXPECT_EQ(a.FileType, c.wantType);
  }
}

// Runs all 5 operations from all 4 states, 20 combinations, and expects each to succeed: no
// transition is refused, not even finish from draft. The resulting status depends on the operation
// alone, while the times depend on what was set before.
TEST_F(GameServiceTest, TheStateTableFromEveryState) {
  enum Times { kNone, kKept, kNew };
  using Op = Result<void> (GameService::*)(const Context&, std::int64_t);
  struct OpCase {
    std::string name;
    // A pointer to member lets one loop drive operations that share a signature; it is called as
    // (service().*op)(context, id).
    Op op;
    std::string status;
    Times started, ended;  // kKept: as it was before the operation (absent stays absent)
  } ops[] = {
      {"start", &GameService::StartGame, "run", kNew, kKept},
      {"pause", &GameService::PauseGame, "pause", kKept, kKept},
      {"play", &GameService::PlayGame, "run", kKept, kKept},
      {"finish", &GameService::FinishGame, "finish", kKept, kNew},
      {"reset", &GameService::ResetGame, "draft", kNone, kNone},
  };
  // Each starting state is reached through the service itself, so its times are the ones real use
  // would leave, such as a start but no end for a paused game.
  struct From {
    std::string name;
    std::vector<Op> path;
  } froms[] = {
      {"draft", {}},
      {"run", {&GameService::StartGame}},
      {"pause", {&GameService::StartGame, &GameService::PauseGame}},
      {"finish", {&GameService::StartGame, &GameService::FinishGame}},
  };
  for (const From& from : froms) {
    for (const OpCase& op : ops) {
      SCOPED_TRACE(op.name + " from " + from.name);
      // A new game for each combination keeps the times and status of one run out of the next.
      std::int64_t id = NewGame(scenario_);
      for (Op step : from.path) ASSERT_THAT((service().*step)(Guard(), id), IsOk());
      // Pin the times in the past, so that kept and new can be told apart.
      Sql("UPDATE games SET started_at = CASE WHEN started_at IS NULL THEN NULL ELSE timestamptz '2001-01-01Z' END,"
          " ended_at = CASE WHEN ended_at IS NULL THEN NULL ELSE timestamptz '2001-01-01Z' END WHERE id = " +
          std::to_string(id));
      // Read after the pinning, so that "kept" is compared with the 2001 value and not with the
      // time the path set.
      Result<Game> before = service().GetGame(Guard(), id);
      ASSERT_THAT(before, IsOk());
      ASSERT_THAT((service().*op.op)(Guard(), id), IsOk());
      Result<Game> after = service().GetGame(Guard(), id);
      ASSERT_THAT(after, IsOk());
      EXPECT_EQ(after->Status, op.status);
      const repos::Timestamp pinned = repos::test::At("2001-01-01 00:00:00");
      // Checks both times by the same rules. Finish from draft, for example, expects the start to
      // stay absent and the end to be new.
      for (auto [want, was, got, what] : {std::tuple{op.started, before->StartedAt, after->StartedAt, "started"},
                                          std::tuple{op.ended, before->EndedAt, after->EndedAt, "ended"}}) {
        SCOPED_TRACE(what);
        if (want == kNone) {
          EXPECT_EQ(got, std::nullopt);
        } else if (want == kKept) {
          // Both sides are optionals, so a time that was absent must still be absent: pause from
          // draft compares nullopt with nullopt.
          EXPECT_EQ(got, was);
        } else {
          ASSERT_TRUE(got.has_value());
          // A time merely left in place would equal the pinned one, so only a freshly written time
          // is strictly later.
          EXPECT_GT(*got, pinned);
        }
      }
      // GetGame returns the game alone; the scenario and the teams come with GetFullGame.
      EXPECT_EQ(after->Scenario, std::nullopt);
      EXPECT_THAT(after->Teams, IsEmpty());
    }
  }
  // A missing game has to be reported by every operation, not passed over as an update that
  // touched no rows.
  for (const OpCase& op : ops) EXPECT_EQ(Outcome((service().*op.op)(Guard(), 987654)), "Игра не найдена") << op.name;
}

TEST_F(GameServiceTest, TheListCarriesNoScenarioTeamsOrTimes) {
  // Starting and finishing the game first puts both times into the row. Their absence from the
  // list then shows that the list leaves them out, not that they were never set.
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  ASSERT_THAT(service().FinishGame(Guard(), game_), IsOk());
  Result<std::vector<Game>> list = service().GetGames(Guard());
  ASSERT_THAT(list, IsOk());
  ASSERT_THAT(*list, SizeIs(1));
  EXPECT_EQ((*list)[0].Status, "finish");
  EXPECT_EQ((*list)[0].Scenario, std::nullopt);
  EXPECT_THAT((*list)[0].Teams, IsEmpty());
  EXPECT_EQ((*list)[0].StartedAt, std::nullopt);
  EXPECT_EQ((*list)[0].EndedAt, std::nullopt);
}

TEST_F(GameServiceTest, GamesAndTeamsAreChangedAndDeleted) {
  // AddTeam hands back the generated password but an empty name, although NewTeam passed one.
  // Callers must not take the name from this result.
  EXPECT_EQ(team_.Password.size(), 12U);
  EXPECT_EQ(team_.Name, "");
  EXPECT_EQ(Outcome(service().UpdateTeam(Guard(), team_.ID, "Новое имя")), "ok");
  // Read from the table, since the team returned by AddTeam does not carry the stored name.
  EXPECT_EQ(Sql("SELECT name FROM teams WHERE id = " + std::to_string(team_.ID)), "Новое имя");
  EXPECT_EQ(Outcome(service().UpdateTeam(Guard(), 987654, "x")), "Команда не найдена");
  EXPECT_EQ(Outcome(service().UpdateGame(Guard(), game_, "Другая", "", std::chrono::system_clock::now(),
                                         static_cast<std::int32_t>(scenario_))),
            "ok");
  EXPECT_EQ(service().GetGame(Guard(), game_)->Name, "Другая");
  EXPECT_EQ(Outcome(service().UpdateGame(Guard(), 987654, "x", "", std::chrono::system_clock::now(),
                                         static_cast<std::int32_t>(scenario_))),
            "Игра не найдена");
  EXPECT_EQ(Outcome(service().DeleteTeam(Guard(), team_.ID)), "ok");
  // Deleting twice is an error, not a silent success, and the same holds for the game below.
  EXPECT_EQ(Outcome(service().DeleteTeam(Guard(), team_.ID)), "Команда не найдена");
  // The only team is already gone, so this covers deleting a game that has no teams.
  EXPECT_EQ(Outcome(service().DeleteGame(Guard(), game_)), "ok");
  EXPECT_EQ(Outcome(service().GetGame(Guard(), game_)), "Игра не найдена");
  EXPECT_EQ(Outcome(service().DeleteGame(Guard(), game_)), "Игра не найдена");
}

// The random source cannot be made to fail on demand: a generator that does stands in for it.
class FailingGenerator final : public password_generator::IPasswordGenerator {
 public:
  // The message is passed on unchanged by the service, so the test can compare it word for word.
  Result<std::string> Generate() override { return Fail("getrandom: no entropy"); }
};

TEST_F(GameServiceTest, AFailingPasswordGeneratorStoresNoTeam) {
  FailingGenerator failing;
  Stack& s = stack();
  // Everything comes from the fixture's stack except the generator, so the new service works on
  // the same tables. The local name hides the fixture's service() for the rest of this test.
  GameService service(s.games, s.teams, s.scenarios, s.scenarioService, kDomain, failing, s.storyteller, s.actions,
                      s.applications, s.answers, s.cleaner, s.changes);
  EXPECT_EQ(Outcome(service.AddTeam(Guard(), author_, game_, "Без пароля")), "getrandom: no entropy");
  // The one team left is the one SetUp made: the failure came before any row was written.
  EXPECT_EQ(Sql("SELECT count(*) FROM teams WHERE game_id = " + std::to_string(game_)), "1");
}

// ---- the team check ----------------------------------------------------------------------------

TEST_F(GameServiceTest, AWrongIdAndAWrongPasswordAnswerAlike) {
  // Swapping the case of every letter gives a password that a case-insensitive comparison would
  // accept.
  std::string upper = team_.Password;
  for (char& c : upper)
    c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  // A password without any letters would come out unchanged, and the case below would then be
  // testing the right password.
  ASSERT_NE(upper, team_.Password);
  // Every case is a near miss: one has the right password for an id that does not exist, and the
  // others have the right id with a password that is slightly off, such as the first 11 of its 12
  // characters. All must give the same message, so that the reply does not tell which half was
  // wrong.
  struct Case {
    std::string name;
    std::int64_t id;
    std::string password;
  } cases[] = {
      {"unknown id", 987654, team_.Password},
      {"other letter case", team_.ID, upper},
      {"empty", team_.ID, ""},
      {"trailing space", team_.ID, team_.Password + " "},
      {"prefix", team_.ID, team_.Password.substr(0, 11)},
  };
  // The game must be running, or submitting answers could be refused for the status and the team
  // check would not be what is measured.
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(service().GetTeamActions(Guard(), c.id, c.password)), "Команда не найдена");
    EXPECT_EQ(Outcome(service().GetTeamGameId(Guard(), c.id, c.password)), "Команда не найдена");
    EXPECT_EQ(Outcome(service().AddTeamAction(Guard(), c.id, c.password, "A1")), "Команда не найдена");
    EXPECT_EQ(Outcome(service().GetTeamAnswers(Guard(), c.id, c.password)), "Команда не найдена");
    EXPECT_EQ(Outcome(service().SubmitTeamAnswers(Guard(), c.id, c.password, {{"q1", "x"}})), "Команда не найдена");
  }
  // The refusals must also leave no trace: no move and no answer was stored by any of the cases.
  EXPECT_THAT(Moves(team_.ID), IsEmpty());
  EXPECT_EQ(Sql("SELECT count(*) FROM team_answers"), "0");
  // The right pair still works, which shows that the refusals above came from the credentials and
  // not from the setup.
  EXPECT_THAT(service().GetTeamActions(Guard(), team_.ID, team_.Password), IsOk());
  EXPECT_THAT(service().GetTeamGameId(Guard(), team_.ID, team_.Password), IsOkAndHolds(game_));
}

TEST(SamePasswordTest, ComparesByteForByte) {
  EXPECT_TRUE(SamePassword("Abc123", "Abc123"));
  // Two empty texts count as equal here, so refusing an empty password for a team rests on the
  // stored one not being empty.
  EXPECT_TRUE(SamePassword("", ""));
  EXPECT_FALSE(SamePassword("abc123", "Abc123"));
  // A difference in length must be noticed whichever side is shorter, which a comparison over the
  // length of only one side would miss.
  EXPECT_FALSE(SamePassword("Abc12", "Abc123"));
  EXPECT_FALSE(SamePassword("Abc123", "Abc12"));
  // The explicit length of 4 keeps the zero byte in the string. A comparison that stops at the
  // first zero byte would see "Abc" on both sides and call them equal.
  EXPECT_FALSE(SamePassword(std::string("Abc\0", 4), "Abc"));
}

// ---- moves, story and evidence -----------------------------------------------------------------

TEST_F(GameServiceTest, AStoryWithoutMovesHasNoPlaces) {
  Result<TeamStory> s = service().GetTeamActions(Guard(), team_.ID, team_.Password);
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->Story.Places, IsEmpty());
  // The questions are told from the start, whatever the team has visited.
  ASSERT_THAT(s->Story.Questions, SizeIs(2));
  // Manor gives q1 an answer. It is blanked in the team's story, so that players never receive the
  // solution.
  EXPECT_EQ(s->Story.Questions[0].Answer, "");
  EXPECT_EQ(s->Game.ID, game_);
  // The game inside a team's story stays bare: the team sees neither the scenario nor the other
  // teams.
  EXPECT_EQ(s->Game.Scenario, std::nullopt);
  EXPECT_THAT(s->Game.Teams, IsEmpty());
}

TEST_F(GameServiceTest, AMoveStoresItsEvidenceInStoredForm) {
  ASSERT_TRUE(Move("a-1"));  // typed spelling, matched after normalisation
  EXPECT_THAT(Moves(team_.ID), ElementsAre("a-1"));
  // The table holds the bare file name, a type already worked out from the ending, and the status
  // need. Keeping the domain out of the rows lets it change without rewriting them.
  EXPECT_THAT(Evidence(team_.ID), ElementsAre("Письмо|letter.png|image|need", "Запись|voice.MP3|audio|need"));
  ASSERT_TRUE(Move("H"));  // through the door: an absolute address from elsewhere stays whole
  EXPECT_THAT(Evidence(team_.ID), ElementsAre("Письмо|letter.png|image|need", "Запись|voice.MP3|audio|need",
                                              "Фото|HTTPS://other.example.com/photo.jpg|image|need"));
  Result<TeamStory> s = service().GetTeamActions(Guard(), team_.ID, team_.Password);
  ASSERT_THAT(s, IsOk());
  ASSERT_THAT(s->Story.Places, SizeIs(2));
  EXPECT_EQ(s->Story.Places[0].Code, "A1");
  // The same letter that is stored as letter.png gets its domain only when it is told.
  EXPECT_EQ(s->Story.Places[0].Applications[0].Image, std::string(kDomain) + "letter.png");
  EXPECT_EQ(s->Story.Places[1].Code, "H");
}

TEST_F(GameServiceTest, AMissIsStoredAndCounted) {
  // Moves are accepted in every status.
  for (const char* status : {"draft", "run", "pause", "finish"}) {
    // The status is set by SQL so that each one is tried on the same game without going through
    // the operations.
    Sql("UPDATE games SET status = '" + std::string(status) + "' WHERE id = " + std::to_string(game_));
    ASSERT_TRUE(Move("zz")) << status;
  }
  EXPECT_THAT(Moves(team_.ID), ElementsAre("zz", "zz", "zz", "zz"));
  EXPECT_THAT(Evidence(team_.ID), IsEmpty());
  Result<TeamStory> s = service().GetTeamActions(Guard(), team_.ID, team_.Password);
  ASSERT_THAT(s, IsOk());
  // Each miss becomes a place of its own, so four equal misses give four places. The place carries
  // the code as typed and a fixed name saying that nothing was found.
  ASSERT_THAT(s->Story.Places, SizeIs(4));
  EXPECT_EQ(s->Story.Places.back().Name, "Не найдено");
  EXPECT_EQ(s->Story.Places.back().Code, "zz");
  // The organiser's count includes misses, so it matches the number of stored moves and not of
  // places found.
  EXPECT_EQ(service().GetFullGame(Guard(), game_)->Teams[0].ActionsCount, 4);
}

TEST_F(GameServiceTest, ReturningToAPlaceEarnsNothingNewAndItsUndoDeletesNothing) {
  ASSERT_TRUE(Move("A1"));
  ASSERT_TRUE(Move("B2"));  // a letter of the same name: already earned
  ASSERT_TRUE(Move("A1"));
  // Two rows after three moves: evidence is matched by name, so B2's letter adds nothing to the
  // one from A1, and neither does the second visit to A1.
  const std::vector<std::string> earned = {"Письмо|letter.png|image|need", "Запись|voice.MP3|audio|need"};
  EXPECT_EQ(Evidence(team_.ID), earned);
  // These two undos take back the second A1 and then B2. Neither move earned anything, so no row
  // may go, even though both places hold a letter of that name.
  ASSERT_THAT(service().DeleteLastTeamAction(Guard(), team_.ID), IsOk());
  ASSERT_THAT(service().DeleteLastTeamAction(Guard(), team_.ID), IsOk());
  EXPECT_EQ(Evidence(team_.ID), earned);
  EXPECT_THAT(Moves(team_.ID), ElementsAre("A1"));
  // The first A1 is the move that earned both rows, so only its undo removes them.
  ASSERT_THAT(service().DeleteLastTeamAction(Guard(), team_.ID), IsOk());
  EXPECT_THAT(Evidence(team_.ID), IsEmpty());
}

TEST_F(GameServiceTest, UndoWithoutMovesChangesNothing) {
  // A team without moves and a team that does not exist give different errors, so the team must be
  // looked up before its last move.
  EXPECT_EQ(Outcome(service().DeleteLastTeamAction(Guard(), team_.ID)), "Ход не найден");
  EXPECT_EQ(Outcome(service().DeleteLastTeamAction(Guard(), 987654)), "Команда не найдена");
  EXPECT_THAT(Moves(team_.ID), IsEmpty());
}

TEST_F(GameServiceTest, UndoAfterAHandOverStillDeletesTheEvidence) {
  ASSERT_TRUE(Move("A1"));
  ASSERT_THAT(service().GiveTeamApplications(Guard(), team_.ID, "Письмо"), IsOk());
  // Handing over changes the status of the named row only; the recording is still waiting.
  EXPECT_THAT(Evidence(team_.ID), ElementsAre("Письмо|letter.png|image|done", "Запись|voice.MP3|audio|need"));
  // Handing over evidence the team does not hold is an error and changes no row.
  EXPECT_EQ(Outcome(service().GiveTeamApplications(Guard(), team_.ID, "Нет такой")), "Улика не найдена");
  // The undo must remove rows by what the move earned, whatever their status, or the handed letter
  // would outlive its move.
  ASSERT_THAT(service().DeleteLastTeamAction(Guard(), team_.ID), IsOk());
  EXPECT_THAT(Evidence(team_.ID), IsEmpty());
  EXPECT_THAT(Moves(team_.ID), IsEmpty());
}

TEST_F(GameServiceTest, AFailingMoveOrUndoLeavesNothingHalfDone) {
  // The database refuses one evidence name: the move that earns it must leave no trace.
  Sql("CREATE FUNCTION refuse_bomb() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.name = 'Бомба' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  // The place BOMB holds an ordinary clue first and the refused one second. The failure therefore
  // comes after a row has already been accepted, which is the case where a move not done as one
  // unit would leave something behind.
  Sql("CREATE TRIGGER refuse_bomb BEFORE INSERT ON applications FOR EACH ROW EXECUTE FUNCTION refuse_bomb()");
  ASSERT_TRUE(Move("A1"));
  Result<void> bomb = Move("BOMB");
  ASSERT_FALSE(bomb);
  // The text raised in the trigger reaches the caller, so a failure in the database is not hidden
  // behind a general message.
  EXPECT_THAT(bomb.error().Text(), testing::HasSubstr("refused"));
  // Neither the move BOMB nor its first clue Улика-1 is left; only what A1 earned before remains.
  EXPECT_THAT(Moves(team_.ID), ElementsAre("A1"));
  EXPECT_THAT(Evidence(team_.ID), ElementsAre("Письмо|letter.png|image|need", "Запись|voice.MP3|audio|need"));

  // An undo that misses one of its evidence rows keeps the move and every row.
  Sql("DELETE FROM applications WHERE name = 'Запись'");
  // A1 earned two rows but only the letter is left to delete. The undo counts that as a failure,
  // and the letter and the move must both survive it.
  EXPECT_EQ(Outcome(service().DeleteLastTeamAction(Guard(), team_.ID)), "Улика не найдена");
  EXPECT_THAT(Moves(team_.ID), ElementsAre("A1"));
  EXPECT_THAT(Evidence(team_.ID), ElementsAre("Письмо|letter.png|image|need"));
}

TEST_F(GameServiceTest, AMoveOfATeamWhoseGameIsGoneStoresNothing) {
  // Dropping the constraint lets the game row go while the team still names its id, a state the
  // schema otherwise rules out.
  Sql("ALTER TABLE teams DROP CONSTRAINT teams_game_id_fkey");
  Sql("DELETE FROM games WHERE id = " + std::to_string(game_));
  // The team check still passes here, since the team row exists; it is the lookup of the game that
  // fails, before the move is stored.
  EXPECT_EQ(Outcome(Move("A1")), "Игра не найдена");
  EXPECT_THAT(Moves(team_.ID), IsEmpty());
  EXPECT_EQ(Outcome(service().GetTeamActions(Guard(), team_.ID, team_.Password)), "Игра не найдена");
  EXPECT_EQ(Outcome(service().GetTeamGameId(Guard(), team_.ID, team_.Password)), "Игра не найдена");
}

TEST_F(GameServiceTest, AChangedScenarioIsToldAtOnce) {
  ASSERT_TRUE(Move("A1"));
  // Returns the error text as a name instead of asserting, because ASSERT macros cannot be used in
  // a function that returns a value. A failed telling then shows up in the comparison as an
  // unexpected name.
  auto firstName = [&]() -> std::string {
    Result<TeamStory> s = service().GetTeamActions(Guard(), team_.ID, team_.Password);
    if (!s) return s.error().Text();
    return s->Story.Places.at(0).Name;
  };
  EXPECT_EQ(firstName(), "Место A1");
  story::Story changed = Manor();
  changed.Places[0].Name = "Зал";
  // The first change goes through the store, the ordinary way to edit a story.
  Result<void> stored = stack().scenarios.UpdateStoryByScenarioID(Guard(), scenario_, *story::Serialize(changed));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(firstName(), "Зал");
  // Also when the text changes behind the stores' back, without a new update time.
  changed.Places[0].Name = "Гостиная";
  // The serialised story is spliced between single quotes, which works only while no text in it
  // contains one. Keep that in mind when changing Manor.
  Sql("UPDATE scenarios SET scenario = '" + *story::Serialize(changed) + "' WHERE id = " + std::to_string(scenario_));
  EXPECT_EQ(firstName(), "Гостиная");
  // A story that does not parse fails every telling with the parser's message.
  Sql("UPDATE scenarios SET scenario = '{\"places\": 7}' WHERE id = " + std::to_string(scenario_));
  Result<TeamStory> broken = service().GetTeamActions(Guard(), team_.ID, team_.Password);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Text().empty());
  // A move needs the story to work out its evidence, so it fails as well, and the next line checks
  // that it was not stored.
  EXPECT_FALSE(Move("A1"));
  EXPECT_THAT(Moves(team_.ID), ElementsAre("A1"));
  Sql("UPDATE scenarios SET scenario = '" + *story::Serialize(Manor()) + "' WHERE id = " + std::to_string(scenario_));
  // Once the text is mended the telling works again, so the failure was not kept anywhere.
  EXPECT_EQ(firstName(), "Место A1");
}

TEST_F(GameServiceTest, AStoryChangedByHandIsToldByTheNextMove) {
  ASSERT_THAT(Move("A1"), IsOk());
  // Behind the stores' back and without a new update time: only the row's version tells.
  story::Story changed = Manor();
  // Index 2 is B2. Its letter would have earned nothing after A1, so the diary row below can come
  // only from the changed story.
  changed.Places[2].Applications = {test::Evidence("Дневник", "diary.pdf")};
  // Assigning updated_at to itself keeps the old time in the row, so a check on that column alone
  // would take the story for unchanged.
  Sql("UPDATE scenarios SET scenario = '" + *story::Serialize(changed) +
      "', updated_at = updated_at WHERE id = " + std::to_string(scenario_));
  ASSERT_THAT(Move("B2"), IsOk());
  EXPECT_THAT(Evidence(team_.ID),
              ElementsAre("Письмо|letter.png|image|need", "Запись|voice.MP3|audio|need", "Дневник|diary.pdf|pdf|need"));
}

TEST_F(GameServiceTest, MovesAndReadsTellWhatTellingAfreshTellsWhateverChangesBetween) {
  // The telling kept for the team is carried on only from the moves it told; anything else
  // done to the moves (which are never edited, only added and removed) or to the story in
  // between must show as a telling afresh would show it.
  const std::string team = std::to_string(team_.ID), scenario = std::to_string(scenario_);
  story::Story renamed = Manor();
  renamed.Places[3].Name = "Чердак";
  // Six rounds share one team, so the moves pile up from round to round. The empty entries at both
  // ends are rounds without interference, the last one after all the changes. The move dated 2999
  // sorts behind every later one, so the moves that follow it are stored before the end of the
  // list, not at it.
  const std::string between[] = {
      "",
      "INSERT INTO actions (code, team_id) VALUES ('b-2', " + team + ")",
      "DELETE FROM actions WHERE id = (SELECT min(id) FROM actions WHERE team_id = " + team + ")",
      "INSERT INTO actions (code, team_id, created_at) VALUES ('C3', " + team + ", '2999-01-01Z')",
      "UPDATE scenarios SET scenario = '" + *story::Serialize(renamed) + "' WHERE id = " + scenario,
      "",
  };
  // Each round covers a found place, the hidden study behind its door, a place without evidence, a
  // miss, a second spelling of A1 and a place whose letter is already earned.
  const char* moves[] = {"A1", "H", "C3", "zz", "a1", "B2"};
  for (const std::string& sql : between) {
    for (const char* code : moves) {
      SCOPED_TRACE(sql + " / " + code);
      ASSERT_THAT(Move(code), IsOk());
      Result<TeamStory> read = service().GetTeamActions(Guard(), team_.ID, team_.Password);
      ASSERT_THAT(read, IsOk());
      // The expected telling is built here from the stored text and the stored moves, without the
      // game service, so a telling the service has kept cannot influence it.
      Result<std::string> text = stack().scenarios.GetStoryByScenarioID(Guard(), scenario_);
      ASSERT_THAT(text, IsOk());
      Result<story::Story> now = stack().scenarioService.getStory(*text);
      ASSERT_THAT(now, IsOk());
      const story::Story afresh = stack().storyteller.GetStory(*now, Moves(team_.ID));
      // Comparing the serialised form covers every place, piece of evidence and question at once,
      // not only the names.
      ASSERT_EQ(*story::Serialize(read->Story), *story::Serialize(afresh));
      // The change comes after the third of six moves, so each round has moves on both sides of
      // it. The comparison is between pointers and works because code is copied from this same
      // array.
      if (!sql.empty() && code == moves[2]) Sql(sql);
    }
  }
}

TEST_F(GameServiceTest, AReadRightAfterAMoveTellsWhatIsStoredThen) {
  // The read after a move may reuse the move's telling only when nothing it was told from has
  // changed in between.
  const std::string team = std::to_string(team_.ID), scenario = std::to_string(scenario_);
  story::Story renamed = Manor();
  renamed.Places[0].Name = "Зал";
  // The expected names show which state the read told. The first case may be served from what the
  // move left behind; in the others that telling is out of date and must not be used.
  struct Case {
    std::string name;
    std::string between;  // SQL run between the move and the read
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", "", {"Место A1"}},
      {"the story changed",
       "UPDATE scenarios SET scenario = '" + *story::Serialize(renamed) + "' WHERE id = " + scenario,
       {"Зал"}},
      {"the move was undone", "DELETE FROM actions WHERE team_id = " + team, {}},
      {"another move was stored",
       "INSERT INTO actions (code, team_id) VALUES ('B2', " + team + ")",
       {"Место A1", "Место B2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one team, so the moves and evidence of the previous case are cleared and the
    // story is put back before the next move.
    Sql("DELETE FROM actions");
    Sql("DELETE FROM applications");
    Sql("UPDATE scenarios SET scenario = '" + *story::Serialize(Manor()) + "' WHERE id = " + scenario);
    ASSERT_THAT(Move("A1"), IsOk());
    // Runs after the move has finished and before the first read, the only moment at which a
    // reused telling could be stale.
    if (!c.between.empty()) Sql(c.between);
    Result<TeamStory> read = service().GetTeamActions(Guard(), team_.ID, team_.Password);
    ASSERT_THAT(read, IsOk());
    std::vector<std::string> names;
    for (const story::Place& p : read->Story.Places) names.push_back(p.Name);
    EXPECT_EQ(names, c.want);
    // A second read tells afresh and agrees.
    Result<TeamStory> again = service().GetTeamActions(Guard(), team_.ID, team_.Password);
    ASSERT_THAT(again, IsOk());
    // Whichever way the first read was produced, a repeated one must give the same story down to
    // the last field.
    EXPECT_EQ(*story::Serialize(again->Story), *story::Serialize(read->Story));
  }
}

// ---- answers and scores ------------------------------------------------------------------------

TEST_F(GameServiceTest, AnswersDependOnTheGameStatus) {
  // Answers are accepted while the game runs or is paused, and refused before it starts and after
  // it ends, with a different message for each.
  struct Case {
    std::string status, want;
    bool stored;
  } cases[] = {
      {"draft", "Игра не начата, отвечать на вопросы нельзя", false},
      {"run", "ok", true},
      {"pause", "ok", true},
      {"finish", "Игра завершена, ответы больше нельзя изменять", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Clears the row a previous accepted case left, so that the count below speaks for this status
    // alone.
    Sql("DELETE FROM team_answers");
    Sql("UPDATE games SET status = '" + c.status + "' WHERE id = " + std::to_string(game_));
    EXPECT_EQ(Outcome(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {{"q1", "Дворецкий"}})), c.want);
    // A refusal must also store nothing, not merely return an error.
    EXPECT_EQ(Sql("SELECT count(*) FROM team_answers"), c.stored ? "1" : "0");
    // An empty submission passes the same checks and stores nothing.
    EXPECT_EQ(Outcome(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {})), c.want);
    // Reading works in every status.
    Result<std::vector<Answer>> read = service().GetTeamAnswers(Guard(), team_.ID, team_.Password);
    ASSERT_THAT(read, IsOk());
    // The size is still 1 after the empty submission, so sending no answers does not erase the
    // earlier one.
    EXPECT_THAT(*read, SizeIs(c.stored ? 1 : 0));
  }
}

TEST_F(GameServiceTest, SubmissionsAreCheckedWholeAndStoredInOrder) {
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  // The first answer is valid and the second names an unknown question. The whole submission is
  // refused, so the codes must all be checked before anything is written.
  EXPECT_EQ(Outcome(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {{"q1", "a"}, {"zz", "b"}})),
            "Вопрос не найден");
  EXPECT_EQ(Sql("SELECT count(*) FROM team_answers"), "0");
  ASSERT_THAT(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {{"q2", "первый"}, {"q2", "второй"}}),
              IsOk());
  Result<std::vector<Answer>> read = service().GetTeamAnswers(Guard(), team_.ID, team_.Password);
  ASSERT_THAT(read, IsOk());
  // Two answers to q2 in one submission leave one row with the later text, so there is one answer
  // per team and question and the last one wins.
  ASSERT_THAT(*read, SizeIs(1));
  EXPECT_EQ((*read)[0].QuestionCode, "q2");
  EXPECT_EQ((*read)[0].Text, "второй");
  // An answer to a code the scenario no longer has is left out.
  Sql("INSERT INTO team_answers (team_id, question_code, answer) VALUES (" + std::to_string(team_.ID) +
      ", 'gone', 'x')");
  // The table now holds two rows for the team, q2 and gone, but only the one whose question is in
  // the story is returned.
  EXPECT_THAT(*service().GetTeamAnswers(Guard(), team_.ID, team_.Password), SizeIs(1));
}

TEST_F(GameServiceTest, ScoringSetsClearsAndCreates) {
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  ASSERT_THAT(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {{"q1", "Дворецкий"}}), IsOk());
  // Reads the score back through the organiser's sheet, where the only team is at index 0. A code
  // missing from the sheet is reported as a failure, because the nullopt returned for it would
  // otherwise look like a cleared score.
  auto score = [&](const std::string& code) -> std::optional<std::int32_t> {
    Result<GameAnswers> sheet = service().GetGameAnswers(Guard(), game_);
    EXPECT_THAT(sheet, IsOk());
    for (const AnswerScore& a : sheet->Teams.at(0).Answers) {
      if (a.QuestionCode == code) return a.Score;
    }
    ADD_FAILURE() << code;
    return std::nullopt;
  };
  // The cases run in order on the same answer, each overwriting the one before: 5, then 0, then
  // none, then 3. The last value is what the check after the resubmission expects.
  struct Case {
    std::string name;
    std::optional<std::int32_t> given;
  } cases[] = {{"five", 5}, {"zero is a score", 0}, {"absent clears", std::nullopt}, {"again", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(service().SetTeamAnswerScore(Guard(), team_.ID, "q1", c.given), IsOk());
    // Optionals are compared, so a score of 0 and no score at all are kept apart.
    EXPECT_EQ(score("q1"), c.given);
  }
  // Scoring an unanswered question makes it an answer with an empty text; the answer stays.
  ASSERT_THAT(service().SetTeamAnswerScore(Guard(), team_.ID, "q2", 1), IsOk());
  Result<std::vector<Answer>> read = service().GetTeamAnswers(Guard(), team_.ID, team_.Password);
  ASSERT_THAT(read, IsOk());
  // Scoring q2 made a second answer next to q1, whose text is untouched.
  ASSERT_THAT(*read, SizeIs(2));
  EXPECT_EQ((*read)[0].Text, "Дворецкий");
  EXPECT_EQ((*read)[1].QuestionCode, "q2");
  EXPECT_EQ((*read)[1].Text, "");
  // The question has to exist in the scenario, so a score cannot create an answer for a code the
  // story does not know.
  EXPECT_EQ(Outcome(service().SetTeamAnswerScore(Guard(), team_.ID, "zz", 1)), "Вопрос не найден");
  EXPECT_EQ(Outcome(service().SetTeamAnswerScore(Guard(), 987654, "q1", 1)), "Команда не найдена");
  // Scores are kept in a finished game too, and a resubmission keeps the score.
  ASSERT_THAT(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {{"q1", "Садовник"}}), IsOk());
  // The new text replaced the old one, yet the score 3 given to the old text stays until the
  // organiser changes it.
  EXPECT_EQ(score("q1"), 3);
  ASSERT_THAT(service().FinishGame(Guard(), game_), IsOk());
  // Submitting is closed once the game is finished, but scoring has to stay open, since answers
  // are judged after play.
  EXPECT_EQ(Outcome(service().SetTeamAnswerScore(Guard(), team_.ID, "q1", 4)), "ok");
}

TEST_F(GameServiceTest, TheAnswerSheetListsEveryTeamAndQuestion) {
  // Made after team_, so it comes first in the sheet. It never answers, which tests the rows
  // filled in for missing answers.
  game_service::Team silent = NewTeam(game_, "Молчуны");
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  ASSERT_THAT(service().SubmitTeamAnswers(Guard(), team_.ID, team_.Password, {{"q2", "В саду"}}), IsOk());
  ASSERT_THAT(service().SetTeamAnswerScore(Guard(), team_.ID, "q2", 2), IsOk());
  Result<GameAnswers> sheet = service().GetGameAnswers(Guard(), game_);
  ASSERT_THAT(sheet, IsOk());
  ASSERT_THAT(sheet->Questions, SizeIs(2));
  // The organiser's sheet shows the right answers, which the team's own story leaves blank.
  EXPECT_EQ(sheet->Questions[0].Answer, "Дворецкий");
  ASSERT_THAT(sheet->Teams, SizeIs(2));
  EXPECT_EQ(sheet->Teams[0].Team.ID, silent.ID);  // newest first
  EXPECT_EQ(sheet->Teams[0].Team.Name, "Молчуны");
  EXPECT_EQ(sheet->Teams[0].Team.Password, silent.Password);
  // A team that sent nothing still gets one entry per question, with an empty text and no score,
  // so the sheet has no gaps.
  ASSERT_THAT(sheet->Teams[0].Answers, SizeIs(2));
  for (const AnswerScore& a : sheet->Teams[0].Answers) {
    EXPECT_EQ(a.Text, "");
    EXPECT_EQ(a.Score, std::nullopt);
  }
  EXPECT_EQ(sheet->Teams[0].Answers[0].QuestionCode, "q1");
  // Only q2 was answered, yet q1 comes first with an empty text: the entries follow the order of
  // the questions, not that of the stored answers.
  const auto& answered = sheet->Teams[1].Answers;
  ASSERT_THAT(answered, SizeIs(2));
  EXPECT_EQ(answered[0].QuestionCode, "q1");
  EXPECT_EQ(answered[0].Text, "");
  EXPECT_EQ(answered[1].QuestionCode, "q2");
  EXPECT_EQ(answered[1].Text, "В саду");
  EXPECT_EQ(answered[1].Score, 2);
  EXPECT_EQ(Outcome(service().GetGameAnswers(Guard(), 987654)), "Игра не найдена");
}

}  // namespace
}  // namespace quillmoor::game_service::test
