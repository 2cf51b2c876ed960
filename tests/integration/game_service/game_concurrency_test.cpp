// Many teams moving and undoing at once, on one service and on two services with pools of
// their own (as two server processes would be); and the fixed statement count of the
// organiser's full view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/game_service/game_fixture.h"

namespace quillmoor::game_service::test {
namespace {

using ::testing::_;
using ::testing::SizeIs;

// Each team gets a mover and an undoer, so 100 threads run at once. A team sends 40 moves and has
// at most 20 undone, which leaves at least 20 to check.
constexpr int kTeams = 50;
constexpr int kMoves = 40;
constexpr int kUndos = 20;

// Ten places; each holds evidence of its own and one of three names shared with other places,
// so what a move earns depends on every earlier move, and a door from P0 to the hidden HX.
story::Story Board() {
  story::Story s;
  for (int i = 0; i < 10; ++i) {
    // E0 to E9 belong to one place each. The S names repeat by i % 3: S0 lies in P0, P3, P6 and
    // P9, so a team that has been to P0 already holds it when it comes to P3.
    std::vector<story::Application> apps = {Evidence("E" + std::to_string(i), "e" + std::to_string(i) + ".png"),
                                            Evidence("S" + std::to_string(i % 3), "s.mp3")};
    std::vector<story::Door> doors;
    if (i == 0) doors.push_back(story::Door{.Code = "HX", .Name = "Люк", .Keys = {}});
    s.Places.push_back(MakePlace("P" + std::to_string(i), std::move(apps), std::move(doors)));
  }
  s.Places.push_back(MakePlace("HX", {Evidence("Тайник", "cache.pdf")}, {}, /*hidden=*/true));
  return s;
}

class ConcurrencyTest : public GameTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The second service goes first because it was built on the second pool, and both go before the
  // fixture's own teardown.
  void TearDown() override {
    second_.reset();
    secondPool_.reset();
    GameTest::TearDown();
  }
  // With the parameter, a second service on a pool of its own, as another server process
  // would be; else the same one.
  GameService& otherService() {
    // Built on first use and without a lock, so a test must take this reference before it starts
    // its threads.
    if (!GetParam()) return service();
    if (!second_) {
      secondPool_ = NewPool();
      second_ = std::make_unique<Stack>(*secondPool_, kDomain);
    }
    return second_->service;
  }
  // The pool is declared before the stack that uses it: members are destroyed in reverse order, so
  // the stack goes first even when TearDown has not run.
  std::unique_ptr<pg::Pool> secondPool_;
  std::unique_ptr<Stack> second_;
};

// Moves go through one service and undos through the other. With two services nothing inside the
// process is shared, so only the database can keep a team's moves and undos apart. Whatever the
// timing, the result must equal some run in which they happened one after the other.
TEST_P(ConcurrencyTest, MovesAndUndosOfATeamRunOneAfterTheOther) {
  const bool twoServices = GetParam();
  // The pool is declared first so that it outlives the stack built on it.
  std::unique_ptr<pg::Pool> secondPool = twoServices ? NewPool() : nullptr;
  std::unique_ptr<Stack> second = twoServices ? std::make_unique<Stack>(*secondPool, kDomain) : nullptr;
  GameService& undoer = twoServices ? second->service : service();

  std::int64_t scenario = NewScenario(Board());
  std::int64_t game = NewGame(scenario);
  std::vector<game_service::Team> teams;
  std::vector<std::vector<std::string>> sent(kTeams);
  // The last two name no place on the board in that spelling. They are sent all the same and must
  // be accepted as moves, since the test expects every send to succeed.
  const std::vector<std::string> codes = {"P0", "P1", "P2", "P3", "P4",  "P5", "P6",
                                          "P7", "P8", "P9", "HX", "p-0", "zz"};
  // A fixed seed, so each run sends the same moves; only the timing of the threads changes.
  std::mt19937 rng(20261220);
  for (int t = 0; t < kTeams; ++t) {
    teams.push_back(NewTeam(game, "Команда " + std::to_string(t)));
    for (int m = 0; m < kMoves; ++m) {
      // HX counts only right after P0: the door's rule is part of the replay.
      const std::string& c = codes[rng() % codes.size()];
      sent[t].push_back(c);
    }
  }

  std::vector<std::atomic<int>> movesOk(kTeams), undosOk(kTeams);
  std::vector<std::atomic<bool>> moverDone(kTeams);
  // Two slots a team, 2t for its mover and 2t + 1 for its undoer, so no two threads write to the
  // same string and no lock is needed.
  std::vector<std::string> failures(2 * kTeams);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTeams; ++t) {
    threads.emplace_back([&, t] {
      for (const std::string& c : sent[t]) {
        Result<void> r = service().AddTeamAction(Guard(), teams[t].ID, teams[t].Password, c);
        if (r) {
          ++movesOk[t];
        } else {
          // The mover goes on after a failure, so the slot ends up with the text of its last one.
          failures[2 * t] = r.error().Text();
        }
      }
      // Lets the undoer stop when fewer than kUndos undos have succeeded by the end of the moves;
      // it could otherwise wait for moves that do not come.
      moverDone[t] = true;
    });
    // Undoes as fast as it can while the moves go on, up to kUndos times.
    threads.emplace_back([&, t] {
      while (undosOk[t].load() < kUndos && !moverDone[t].load()) {
        // May run before the team's first move is in. ErrActionsNotFound then just means there is
        // nothing to undo yet, and the loop tries again; any other error is kept and ends the
        // thread.
        Result<void> r = undoer.DeleteLastTeamAction(Guard(), teams[t].ID);
        if (r) {
          ++undosOk[t];
        } else if (!Is(r.error(), ErrActionsNotFound)) {
          failures[2 * t + 1] = r.error().Text();
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  Result<scenarios_service::Scenario> full = stack().scenarioService.GetFullScenarioByID(Guard(), scenario);
  ASSERT_THAT(full, IsOk());
  for (int t = 0; t < kTeams; ++t) {
    SCOPED_TRACE("team " + std::to_string(t));
    EXPECT_EQ(failures[2 * t], "");
    EXPECT_EQ(failures[2 * t + 1], "");
    EXPECT_EQ(movesOk[t].load(), kMoves);
    std::vector<std::string> moves = Moves(teams[t].ID);
    // Every successful move adds one row and every successful undo removes one: 40 moves with 20
    // undone must leave 20. A lost or doubled update breaks the count.
    ASSERT_THAT(moves, SizeIs(kMoves - undosOk[t].load()));
    // What is left is the sent sequence with some moves undone: a subsequence, in order.
    std::size_t next = 0;
    // Walks both lists once. If P1, zz, P3 were sent and zz was undone, P1 matches at 0, next
    // skips zz, and P3 matches at 2. The step past each match keeps one sent move from standing
    // for two stored ones.
    for (const std::string& m : moves) {
      while (next < sent[t].size() && sent[t][next] != m) ++next;
      ASSERT_LT(next, sent[t].size()) << "move " << m << " out of order";
      ++next;
    }
    // The evidence equals a sequential replay of the remaining moves, row for row.
    std::vector<std::string> want;
    for (std::size_t i = 1; i <= moves.size(); ++i) {
      // Tells the story for the first i moves only, so its last place shows what move i earned
      // given the moves before it. Going through every i rebuilds the evidence in the order it was
      // earned.
      story::Story told = stack().storyteller.GetStory(*full->Story, std::span(moves.data(), i));
      for (const story::Application& a : told.Places.back().Applications) {
        // The storyteller puts the domain in front of the file name, while the stored row holds
        // the bare name, so the prefix is cut before comparing.
        std::string image = a.Image.substr(std::string(kDomain).size());
        want.push_back(a.Name + "|" + image + "|" + a.FileType + "|need");
      }
    }
    EXPECT_EQ(Evidence(teams[t].ID), want);
  }
}

// What each of threads got from call(i); an empty text for a success.
template <typename Call>
std::vector<std::string> AtOnce(int threads, Call call) {
  // One slot for each thread, sized before any of them starts, so each writes its own result
  // without a lock.
  std::vector<std::string> got(threads);
  std::atomic<int> ready = 0;
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      // Each thread reports in and then waits until all have done so. Without this the first ones
      // could finish before the last is created, and the calls would hardly overlap.
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      Result<void> r = call(i);
      got[i] = r ? "" : r.error().Text();
    });
  }
  for (std::thread& th : running) th.join();
  return got;
}

// Matches the whole text, so an empty text counts the successes, as AtOnce stores them.
int Count(const std::vector<std::string>& got, const std::string& text) {
  return static_cast<int>(std::count(got.begin(), got.end(), text));
}

// Counting the teams and adding one must be a single step for the game. If two callers could both
// count before either adds, both would take the last free seat and the game would go over its cap.
TEST_P(ConcurrencyTest, TeamsAddedAtOnceStopAtTheCapOfTheGame) {
  GameService& other = otherService();
  std::int64_t game = NewGame(NewScenario(Board()));
  // Fills the game straight in the database to three below the cap, so only the last few seats are
  // fought over.
  Sql("INSERT INTO teams (name, password, game_id) SELECT 'Команда ' || i, 'pw', " + std::to_string(game) +
      " FROM generate_series(1, " + std::to_string(limits::kGameTeams - 3) + ") i");
  std::vector<std::string> got = AtOnce(12, [&](int i) -> Result<void> {
    // Odd callers use the other service and even ones the first; with one service both are the
    // same object.
    GameService& s = i % 2 ? other : service();
    Result<game_service::Team> t = s.AddTeam(Guard(), author_, game, "Опоздавшие " + std::to_string(i));
    if (!t) return Fail(t.error());
    return {};
  });
  // Twelve ask for three free seats: exactly 3 get in and 9 are told the game is full. Fewer than
  // 3 would mean that a caller was refused while a seat was still free.
  EXPECT_EQ(Count(got, ""), 3);
  EXPECT_EQ(Count(got, ErrTooManyTeams.Text()), 9);
  // Asks the database itself, so a team that was reported as refused but still stored would be
  // noticed.
  EXPECT_EQ(Sql("SELECT count(*) FROM teams WHERE game_id = " + std::to_string(game)),
            std::to_string(limits::kGameTeams));
}

TEST_P(ConcurrencyTest, SubmitsAtOnceStayWithinTheAnswersOfATeam) {
  GameService& other = otherService();
  story::Story s = Board();
  // One question for each of the eight threads, so every submit adds an answer of its own and none
  // replaces another.
  for (int i = 0; i < 8; ++i) s.Questions.push_back({"q" + std::to_string(i), "Кто?", "Он"});
  std::int64_t game = NewGame(NewScenario(s));
  ASSERT_THAT(service().StartGame(Guard(), game), IsOk());
  game_service::Team team = NewTeam(game);
  // Four bytes a character: three of these fit in a team's answers, a fourth does not.
  std::string text;
  // 3,400 characters of four bytes make 13,600 bytes. Three answers take 40,800 and four take
  // 54,400, and the team's limit must lie between them. The two assertions below stop the test if
  // the limit is changed so that this no longer holds.
  for (int i = 0; i < 3'400; ++i) text += "😀";
  ASSERT_LE(3 * text.size(), limits::kTeamAnswerBytes);
  ASSERT_GT(4 * text.size(), limits::kTeamAnswerBytes);
  std::vector<std::string> got = AtOnce(8, [&](int i) {
    GameService& s = i % 2 ? other : service();
    return s.SubmitTeamAnswers(Guard(), team.ID, team.Password, {{"q" + std::to_string(i), text}});
  });
  // Which three get in depends on timing, but the number does not: 3 stored, 5 refused, 8 in all.
  EXPECT_EQ(Count(got, ""), 3);
  EXPECT_EQ(Count(got, ErrTeamAnswersTooLarge.Text()), 5);
  EXPECT_EQ(Sql("SELECT count(*) FROM team_answers WHERE team_id = " + std::to_string(team.ID)), "3");
}

// Runs each TEST_P twice, with the parameter false and true, and gives the runs readable names
// instead of numbers.
INSTANTIATE_TEST_SUITE_P(OneAndTwoServices, ConcurrencyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TwoServicesTwoPools" : "OneService"; });

// ---- the statements of the full view -----------------------------------------------------------

// Strict stand-ins that forward the calls the full view may make to the real stores; any other
// call fails the test. Each store call is one statement.
class CountingGames : public repos::IGamesRepo {
 public:
  MOCK_METHOD(Result<std::int64_t>, AddGame,
              (const Context&, const std::string&, const std::string&, std::chrono::system_clock::time_point,
               std::int32_t),
              (override));
  MOCK_METHOD(Result<repos::Game>, GetGameByID, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<std::vector<repos::Game>>, GetGames, (const Context&, const repos::ListBounds&), (override));
  MOCK_METHOD(Result<void>, UpdateGame,
              (const Context&, std::int64_t, const std::string&, const std::string&,
               std::chrono::system_clock::time_point, std::int32_t),
              (override));
  MOCK_METHOD(Result<void>, StartGame, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, PauseGame, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, PlayGame, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, FinishGame, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, ResetGame, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, DeleteGameByID, (const Context&, std::int64_t), (override));
};
// Of these the view may call only GetTeamsByGameID, which brings all the teams in one go; reading
// them one by one through GetTeamByID would fail the test.
class CountingTeams : public repos::ITeamsRepo {
 public:
  MOCK_METHOD(Result<std::int64_t>, AddTeam,
              (const Context&, std::int64_t, std::int64_t, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<repos::Team>, GetTeamByID, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<repos::TeamInGame>, GetTeamInGame, (const Context&, std::int64_t, bool), (override));
  MOCK_METHOD(Result<std::vector<repos::Team>>, GetTeamsByGameID, (const Context&, std::int64_t, std::int64_t),
              (override));
  MOCK_METHOD(Result<void>, UpdateTeam, (const Context&, std::int64_t, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteTeam, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<std::int64_t>, LockGameAndCountTeams, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, WithTeamLock, (const Context&, std::int64_t, const repos::TeamLockFn&), (override));
};
// Only GetScenarioByID is expected, so a view that also fetched the story in a statement of its
// own would fail.
class CountingScenarios : public repos::IScenariosRepo {
 public:
  MOCK_METHOD(Result<std::int64_t>, AddScenario, (const Context&, const std::string&, std::int64_t), (override));
  MOCK_METHOD(Result<std::vector<repos::Scenario>>, GetScenariosByAuthorID,
              (const Context&, std::int64_t, const repos::ListBounds&), (override));
  MOCK_METHOD(Result<std::vector<repos::Scenario>>, GetScenariosByStatus,
              (const Context&, const std::string&, const repos::ListBounds&), (override));
  MOCK_METHOD(Result<repos::Scenario>, GetScenarioByID, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<repos::VersionedStory>, GetVersionedStoryByID, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, UpdateScenarioByID,
              (const Context&, std::int64_t, const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<bool>, UpdateScenarioStatusByID, (const Context&, std::int64_t, const std::string&, bool),
              (override));
  MOCK_METHOD(Result<bool>, DeleteScenarioByID, (const Context&, std::int64_t, bool), (override));
  MOCK_METHOD(Result<std::string>, GetStoryByScenarioID, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<void>, UpdateStoryByScenarioID, (const Context&, std::int64_t, const std::string&), (override));
  MOCK_METHOD(Result<void>, EditStoryByScenarioID, (const Context&, std::int64_t, const repos::StoryEdit&), (override));
};
// The view needs just the number of moves, asked for all teams at once. GetActionsByTeamID would
// cost one statement a team and is therefore not expected.
class CountingActions : public repos::IActionsRepo {
 public:
  MOCK_METHOD(Result<std::int64_t>, AddAction, (const Context&, std::int64_t, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, GetActionsByTeamID, (const Context&, std::int64_t), (override));
  MOCK_METHOD(Result<repos::AddedAction>, AddActionMarked, (const Context&, std::int64_t, const std::string&),
              (override));
  MOCK_METHOD(Result<repos::MovesMark>, GetMovesMark, (const Context&, std::int64_t), (override));
  using Counts = std::unordered_map<std::int64_t, std::int64_t>;
  // The return type goes by the alias Counts because the comma in the map's type would split the
  // macro's arguments.
  MOCK_METHOD(Result<Counts>, GetActionsCountByTeamIDs, (const Context&, const std::vector<std::int64_t>&), (override));
  MOCK_METHOD(Result<std::int64_t>, DeleteLastActionByTeamId, (const Context&, std::int64_t), (override));
};
class CountingApplications : public repos::IApplicationsRepo {
 public:
  MOCK_METHOD(Result<std::int64_t>, AddApplication,
              (const Context&, std::int64_t, const std::string&, const std::string&, const std::string&), (override));
  using ByTeam = std::unordered_map<std::int64_t, std::vector<repos::Application>>;
  // Takes all the team ids and returns the rows grouped by team, which is what keeps the number of
  // statements the same for 200 teams as for none.
  MOCK_METHOD(Result<ByTeam>, GetApplicationsByTeamIDsAndState,
              (const Context&, const std::vector<std::int64_t>&, const std::string&), (override));
  MOCK_METHOD(Result<std::int64_t>, GetApplicationsBytesByTeamIDAndState,
              (const Context&, std::int64_t, const std::string&, std::int64_t), (override));
  MOCK_METHOD(Result<std::vector<std::int64_t>>, UpdateApplicationStatus,
              (const Context&, std::int64_t, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteApplicationByTeamIdAndName, (const Context&, std::int64_t, const std::string&),
              (override));
};

// Runs the view for a game with no teams and for one with 200, each time on stores that accept
// exactly one call of five kinds. A query inside a loop over the teams would pass with no teams
// and fail with 200.
TEST_F(GameTest, TheFullViewRunsFiveStatementsWhateverTheNumberOfTeams) {
  std::int64_t scenario = NewScenario(Board());
  std::int64_t empty = NewGame(scenario, "Пустая");
  std::int64_t crowded = NewGame(scenario, "Полная");
  const std::string g = std::to_string(crowded);
  Sql("INSERT INTO teams (name, password, game_id) SELECT 'Команда ' || i, 'pw' || i, " + g +
      " FROM generate_series(1, 200) i");
  // Every other team has moved i % 5 times and earned as many pending pieces of evidence.
  Sql("INSERT INTO actions (code, team_id) SELECT 'P1', t.id FROM teams t, generate_series(1, 4) k"
      " WHERE t.game_id = " +
      g + " AND t.id % 2 = 0 AND k <= t.id % 5");
  // The same rule as for the moves above: team 8 is even and 8 % 5 = 3, so it gets three rows;
  // team 10 gets none, as 10 % 5 = 0, and neither does an odd id. The insert names no state, so
  // the rows take the default one, which the view must find as need.
  Sql("INSERT INTO applications (name, image, file_type, team_id) SELECT 'E' || k, 'e.png', '', t.id"
      " FROM teams t, generate_series(1, 4) k WHERE t.game_id = " +
      g + " AND t.id % 2 = 0 AND k <= t.id % 5");

  for (std::int64_t id : {empty, crowded}) {
    SCOPED_TRACE(id == empty ? "no teams" : "200 teams");
    // Made anew for each game. A strict mock fails on a call nobody announced, and when it is
    // destroyed it fails if an announced call has not come, so both extra and missing statements
    // are caught.
    testing::StrictMock<CountingGames> games;
    testing::StrictMock<CountingTeams> teams;
    testing::StrictMock<CountingScenarios> scenarios;
    testing::StrictMock<CountingActions> actions;
    testing::StrictMock<CountingApplications> applications;
    Stack& real = stack();
    // WillOnce allows a single call. It is passed on to the real store, so the view is built from
    // true rows while the calls are being counted.
    EXPECT_CALL(games, GetGameByID(_, id)).WillOnce([&](const Context& c, std::int64_t i) {
      return real.games.GetGameByID(c, i);
    });
    EXPECT_CALL(scenarios, GetScenarioByID(_, scenario)).WillOnce([&](const Context& c, std::int64_t i) {
      return real.scenarios.GetScenarioByID(c, i);
    });
    // The last argument is left open and handed on unchanged; the test fixes how often the store
    // is asked, not with what bound.
    EXPECT_CALL(teams, GetTeamsByGameID(_, id, _)).WillOnce([&](const Context& c, std::int64_t i, std::int64_t n) {
      return real.teams.GetTeamsByGameID(c, i, n);
    });
    // Expected for the game with no teams as well, so the view must ask even when the list of ids
    // is empty.
    EXPECT_CALL(actions, GetActionsCountByTeamIDs(_, _))
        .WillOnce([&](const Context& c, const std::vector<std::int64_t>& ids) {
          return real.actions.GetActionsCountByTeamIDs(c, ids);
        });
    EXPECT_CALL(applications, GetApplicationsByTeamIDsAndState(_, _, "need"))
        .WillOnce([&](const Context& c, const std::vector<std::int64_t>& ids, const std::string& s) {
          return real.applications.GetApplicationsByTeamIDsAndState(c, ids, s);
        });
    // Built on the mocked store too, so a scenario read through this service counts in the same
    // way as one the game service makes itself.
    scenarios_service::ScenarioService scenarioService(scenarios, real.cleaner, *real.files, real.archive, real.checker,
                                                       kDomain);
    GameService counted(games, teams, scenarios, scenarioService, kDomain, real.passwords, real.storyteller, actions,
                        applications, real.answers, real.cleaner, real.changes);

    Result<Game> view = counted.GetFullGame(Guard(), id);
    ASSERT_THAT(view, IsOk());
    if (id == empty) {
      EXPECT_TRUE(view->Teams.empty());
      continue;
    }
    ASSERT_THAT(view->Teams, SizeIs(200));
    for (const game_service::Team& t : view->Teams) {
      // The rule of the two inserts again, worked out from the id alone. Different teams expect
      // different numbers, so rows given to the wrong team would show.
      const std::int64_t want = t.ID % 2 == 0 ? t.ID % 5 : 0;
      EXPECT_EQ(t.ActionsCount, want) << t.ID;
      EXPECT_THAT(t.Applications, SizeIs(want)) << t.ID;
      // Team and password were made from the same i, so cutting the prefix off the name gives the
      // number the password must end in. The prefix is measured in bytes, since its Cyrillic
      // letters take two each.
      EXPECT_EQ(t.Password, "pw" + t.Name.substr(std::string("Команда ").size()));
    }
  }
}

}  // namespace
}  // namespace quillmoor::game_service::test
