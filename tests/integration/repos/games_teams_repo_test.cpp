// The game and team stores against the real schema: the game's states and times, lists,
// not-found errors, cascades, and the team lock that serialises a team's moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <thread>

#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "tests/integration/repos/repos_fixture.h"

namespace quillmoor::repos::test {
namespace {

// Bounds wide enough for every list of these tests.
constexpr ListBounds kWide{.Rows = 1000, .DescriptionChars = 1000};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test starts with one scenario but no game, so tests of an empty list need no clean-up, and
// the others create games through Add.
class GamesRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Games refer to a scenario and a scenario to its author, so the rows are created in that
    // order.
    scenario_ = MakeScenario(MakeUser("ann"));
    games_ = std::make_unique<GamesRepo>(pool());
  }
  GamesRepo& games() { return *games_; }
  // Reports a failed read but returns an empty Game, so the test goes on to its other checks
  // instead of dereferencing an error.
  Game Get(std::int64_t id) {
    Result<Game> g = games().GetGameByID(Guard(), id);
    EXPECT_THAT(g, IsOk());
    return g.value_or(Game{});
  }
  // All games made here share one start time, which the list test expects again. The id is
  // narrowed because AddGame takes a 32-bit scenario id while the fixture keeps 64 bits.
  std::int64_t Add(const std::string& name = "Game") {
    Result<std::int64_t> id =
        games().AddGame(Guard(), name, "", At("2030-01-02 03:04:05"), static_cast<std::int32_t>(scenario_));
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  // Yields PostgreSQL's text for a boolean, so t means later than the start of 2024. It says
  // something about an operation just when updated_at was first set to an older time.
  std::string UpdatedAt(std::int64_t id) {
    return Sql("SELECT updated_at > '2024-01-01Z' FROM games WHERE id = " + std::to_string(id));
  }

  std::int64_t scenario_ = 0;

 private:
  std::unique_ptr<GamesRepo> games_;
};

TEST_F(GamesRepoTest, AGameIsReadWithItsScenariosVersion) {
  const std::int64_t id = Add();
  const std::string scenario = std::to_string(scenario_);
  // Queries the table anew at each call, so the same helper gives the version before and after the
  // update.
  auto stored = [&] { return std::stoll(Sql("SELECT version FROM scenarios WHERE id = " + scenario)); };
  EXPECT_EQ(Get(id).ScenarioVersion, stored());
  const std::int64_t before = stored();
  // The statement does not set version, yet the next check expects it to differ: the database
  // itself has to change it when the scenario text changes.
  Sql("UPDATE scenarios SET scenario = '{\"places\": []}' WHERE id = " + scenario);
  EXPECT_NE(stored(), before);
  EXPECT_EQ(Get(id).ScenarioVersion, stored());
  // A game whose scenario row is gone has no version (the row cannot go while the game refers
  // to it, so the reference is pointed elsewhere by hand).
  Sql("ALTER TABLE games DROP CONSTRAINT IF EXISTS games_scenario_id_fkey");
  Sql("UPDATE games SET scenario_id = 987654 WHERE id = " + std::to_string(id));
  // The game must still be found and just lack a version; a read that dropped games without a
  // scenario row would answer not found.
  EXPECT_EQ(Get(id).ScenarioVersion, std::nullopt);
}

TEST_F(GamesRepoTest, ANewGameIsADraftWithoutStartAndEnd) {
  // The odd microseconds use the full precision of the column, so a start time cut to seconds or
  // milliseconds would not compare equal.
  const auto start = At("2030-01-02 03:04:05") + std::chrono::microseconds(123456);
  auto id = games().AddGame(Guard(), "Ночной поезд", "Описание", start, static_cast<std::int32_t>(scenario_));
  ASSERT_THAT(id, IsOk());
  Game g = Get(*id);
  EXPECT_EQ(g.ID, *id);
  EXPECT_EQ(g.Name, "Ночной поезд");
  EXPECT_EQ(g.Description, "Описание");
  EXPECT_EQ(g.StartAt, start);
  EXPECT_EQ(g.Status, "draft");
  EXPECT_EQ(g.ScenarioId, scenario_);
  EXPECT_EQ(g.StartedAt, std::nullopt);
  EXPECT_EQ(g.EndedAt, std::nullopt);
  // Reading a game by id gives the scenario's id and version but neither its content nor the
  // teams.
  EXPECT_EQ(g.Scenario, std::nullopt);
  EXPECT_THAT(g.Teams, IsEmpty());
}

TEST_F(GamesRepoTest, AGameOnAScenarioThatDoesNotExistIsRefused) {
  auto id = games().AddGame(Guard(), "g", "", At("2030-01-01 00:00:00"), 987654);
  ASSERT_FALSE(id);
  // 23503 is the SQLSTATE for a foreign key violation, so it is the schema that refuses the
  // unknown scenario.
  EXPECT_EQ(pg::SqlState(id.error()), "23503") << id.error().Text();
  // The update needs a game that exists; with an unknown one it would end in the not-found error
  // and never show the refused scenario.
  std::int64_t real = Add();
  auto upd = games().UpdateGame(Guard(), real, "g", "", At("2030-01-01 00:00:00"), 987654);
  ASSERT_FALSE(upd);
  EXPECT_EQ(pg::SqlState(upd.error()), "23503") << upd.error().Text();
}

TEST_F(GamesRepoTest, TheListIsNewestFirstWithFiveColumnsOnly) {
  auto empty = games().GetGames(Guard(), kWide);
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());

  // The creation dates disagree with the order of insertion, so a list sorted by id would come out
  // as mid, new, old and fail.
  for (auto [name, created] : {std::pair{"old", "2020-01-01"}, {"new", "2022-01-01"}, {"mid", "2021-01-01"}}) {
    std::int64_t id = Add(name);
    Sql("UPDATE games SET created_at = '" + std::string(created) + "Z' WHERE id = " + std::to_string(id));
    // Starting and finishing fills both times in the table. Their absence in the list below
    // therefore means that the list does not read them, not that they were never set.
    ASSERT_THAT(games().StartGame(Guard(), id), IsOk());
    ASSERT_THAT(games().FinishGame(Guard(), id), IsOk());
  }
  auto list = games().GetGames(Guard(), kWide);
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> names;
  for (const Game& g : *list) {
    names.push_back(g.Name);
    EXPECT_EQ(g.Status, "finish");
    EXPECT_EQ(g.StartAt, At("2030-01-02 03:04:05"));
    // Each game does have a scenario; 0 is the value of a field the list leaves unread.
    EXPECT_EQ(g.ScenarioId, 0);
    EXPECT_EQ(g.StartedAt, std::nullopt);
    EXPECT_EQ(g.EndedAt, std::nullopt);
  }
  EXPECT_THAT(names, ElementsAre("new", "mid", "old"));
}

TEST_F(GamesRepoTest, TheStateOperationsSetStatusAndTimes) {
  std::int64_t id = Add();
  // What a step must do to a time column: leave it empty, keep the value it had, or write a fresh
  // one.
  enum Times { kNone, kKept, kNew };
  struct Step {
    std::string name;
    // A pointer to member lets the table name the operation; it is called on the fixture's store
    // inside the loop.
    Result<void> (GamesRepo::*op)(const Context&, std::int64_t);
    std::string status;
    Times started, ended;
  };
  // Each step starts from the state the previous one left, so the order cannot be changed freely.
  // The last step finishes a game that was reset: it gets an end time but still no start time,
  // because finishing does not supply one.
  const Step steps[] = {
      {"start", &GamesRepo::StartGame, "run", kNew, kNone},
      {"pause", &GamesRepo::PauseGame, "pause", kKept, kNone},
      {"play", &GamesRepo::PlayGame, "run", kKept, kNone},
      {"finish", &GamesRepo::FinishGame, "finish", kKept, kNew},
      // Starting a finished game runs it again and keeps the end time.
      {"start after finish", &GamesRepo::StartGame, "run", kNew, kKept},
      {"pause", &GamesRepo::PauseGame, "pause", kKept, kKept},
      {"reset", &GamesRepo::ResetGame, "draft", kNone, kNone},
      {"reset again", &GamesRepo::ResetGame, "draft", kNone, kNone},
      {"finish from draft", &GamesRepo::FinishGame, "finish", kNone, kNew},
  };
  const Timestamp pinned = At("2001-01-01 00:00:00");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Pin the present times and updated_at in the past, so that kept and new can be told apart.
    Sql("UPDATE games SET started_at = CASE WHEN started_at IS NULL THEN NULL ELSE timestamptz '2001-01-01Z' END,"
        " ended_at = CASE WHEN ended_at IS NULL THEN NULL ELSE timestamptz '2001-01-01Z' END,"
        " updated_at = '2001-01-01Z'");
    Result<void> r = (games().*s.op)(Guard(), id);
    ASSERT_THAT(r, IsOk());
    Game g = Get(id);
    EXPECT_EQ(g.Status, s.status);
    // updated_at was set to 2001 just before the call, so t proves that the operation touched it.
    // This holds for the second reset too, which changes neither status nor times.
    EXPECT_EQ(UpdatedAt(id), "t");
    // Runs the start and end times through the same three checks; the name in the tuple tells them
    // apart in a failure message.
    for (auto [want, got, what] :
         {std::tuple{s.started, g.StartedAt, "started_at"}, {s.ended, g.EndedAt, "ended_at"}}) {
      switch (want) {
        case kNone:
          EXPECT_EQ(got, std::nullopt) << what;
          break;
        case kKept:
          // Still the pinned time of 2001, so the operation did not write this column.
          EXPECT_EQ(got, std::optional<Timestamp>(pinned)) << what;
          break;
        case kNew:
          // Asserted because the next line dereferences the value.
          ASSERT_TRUE(got) << what;
          // Kept times lie in 2001, so any later date is enough to show a fresh one, with no need
          // to compare the clocks of the test and the database.
          EXPECT_GT(*got, At("2024-01-01 00:00:00")) << what;
          break;
      }
    }
  }
}

TEST_F(GamesRepoTest, UpdateGameChangesTheFourFields) {
  std::int64_t id = Add();
  // A second scenario to move the game to, so that the changed reference can be told from the old
  // one.
  std::int64_t other = MakeScenario(MakeUser("bob"));
  // The game leaves its initial draft state first; an update that wrote the default status back
  // would otherwise go unseen.
  ASSERT_THAT(games().StartGame(Guard(), id), IsOk());
  ASSERT_TRUE(
      games().UpdateGame(Guard(), id, "renamed", "text", At("2031-05-06 07:08:09"), static_cast<std::int32_t>(other)));
  Game g = Get(id);
  EXPECT_EQ(g.Name, "renamed");
  EXPECT_EQ(g.Description, "text");
  EXPECT_EQ(g.StartAt, At("2031-05-06 07:08:09"));
  EXPECT_EQ(g.ScenarioId, other);
  EXPECT_EQ(g.Status, "run") << "the status is not an updated field";
}

TEST_F(GamesRepoTest, UnknownGamesAreGameNotFound) {
  const std::int64_t kMissing = 987654;
  // Outcome turns results of different types into plain text, so one table can hold all the
  // operations. The calls run while the array is built.
  const std::pair<std::string, std::string> cases[] = {
      {"GetGameByID", Outcome(games().GetGameByID(Guard(), kMissing))},
      {"UpdateGame", Outcome(games().UpdateGame(Guard(), kMissing, "n", "d", At("2030-01-01 00:00:00"),
                                                static_cast<std::int32_t>(scenario_)))},
      {"StartGame", Outcome(games().StartGame(Guard(), kMissing))},
      {"PauseGame", Outcome(games().PauseGame(Guard(), kMissing))},
      {"PlayGame", Outcome(games().PlayGame(Guard(), kMissing))},
      {"FinishGame", Outcome(games().FinishGame(Guard(), kMissing))},
      {"ResetGame", Outcome(games().ResetGame(Guard(), kMissing))},
      {"DeleteGameByID", Outcome(games().DeleteGameByID(Guard(), kMissing))},
  };
  for (const auto& [name, outcome] : cases) EXPECT_EQ(outcome, "Игра не найдена") << name;
  // The loop compares texts alone, so the match with ErrGameNotFound is checked separately on one
  // operation.
  EXPECT_THAT(games().StartGame(Guard(), kMissing), FailsWith(ErrGameNotFound));
}

TEST_F(GamesRepoTest, ResetKeepsWhatTheTeamsDidAndDeleteTakesItAway) {
  std::int64_t id = Add();
  // A second game with its own team, which neither the reset nor the deletion may touch.
  std::int64_t keep = Add("other");
  std::int64_t team = MakeTeam(id);
  std::int64_t other_team = MakeTeam(keep);
  // Each of the two teams gets one action, one application and one answer, which makes the four
  // counts below 2/2/2/2 at the start.
  for (std::int64_t t : {team, other_team}) {
    Sql("INSERT INTO actions (code, team_id) VALUES ('a', " + std::to_string(t) + ")");
    Sql("INSERT INTO applications (name, image, file_type, team_id) VALUES ('e', 'e.png', 'image', " +
        std::to_string(t) + ")");
    Sql("INSERT INTO team_answers (team_id, question_code, answer) VALUES (" + std::to_string(t) + ", 'q', 'x')");
  }
  // Counts teams, actions, applications and answers in that order.
  const std::string all =
      "SELECT (SELECT count(*) FROM teams) || '/' || (SELECT count(*) FROM actions) || '/' ||"
      " (SELECT count(*) FROM applications) || '/' || (SELECT count(*) FROM team_answers)";
  ASSERT_THAT(games().StartGame(Guard(), id), IsOk());
  ASSERT_THAT(games().ResetGame(Guard(), id), IsOk());
  EXPECT_EQ(Sql(all), "2/2/2/2");
  ASSERT_THAT(games().DeleteGameByID(Guard(), id), IsOk());
  // One row is left in each table: the deletion took the game's team and all that hung on it, and
  // the next check confirms that the remaining team is the other game's.
  EXPECT_EQ(Sql(all), "1/1/1/1");
  EXPECT_EQ(Sql("SELECT game_id FROM teams"), std::to_string(keep));
  EXPECT_EQ(Outcome(games().DeleteGameByID(Guard(), id)), "Игра не найдена");
}

// ---- teams ----

class TeamsRepoTest : public RepoTest {
 protected:
  // Creates an organiser, a scenario and a game, since a team needs a game to refer to, but no
  // team.
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    creator_ = MakeUser("org");
    game_ = MakeGame(MakeScenario(creator_));
    teams_ = std::make_unique<TeamsRepo>(pool());
  }
  TeamsRepo& teams() { return *teams_; }
  // A game of 0 means the fixture's own game. The password is built from the name, so that tests
  // can work it out: a team named a has Pa55worda.
  std::int64_t Add(const std::string& name, std::int64_t game = 0) {
    Result<std::int64_t> id = teams().AddTeam(Guard(), creator_, game ? game : game_, name, "Pa55word" + name);
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }

  std::int64_t creator_ = 0, game_ = 0;

 private:
  std::unique_ptr<TeamsRepo> teams_;
};

TEST_F(TeamsRepoTest, ANewTeamReadsBackWithItsPasswordAndTheDefaultStatus) {
  std::int64_t id = Add("Сыщики");
  Result<Team> t = teams().GetTeamByID(Guard(), id);
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->ID, id);
  EXPECT_EQ(t->Name, "Сыщики");
  EXPECT_EQ(t->Status, "active");
  EXPECT_EQ(t->Password, "Pa55wordСыщики");
  EXPECT_EQ(t->GameId, game_);
  // The Team value is not used for this check; the creator is looked up in the table itself.
  EXPECT_EQ(Sql("SELECT creator_id FROM teams"), std::to_string(creator_));
}

TEST_F(TeamsRepoTest, AGamesTeamsAreListedNewestFirst) {
  std::int64_t other_game = MakeGame(MakeScenario(creator_));
  auto none = teams().GetTeamsByGameID(Guard(), game_, kWide.Rows);
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
  for (auto [name, created] : {std::pair{"old", "2020-01-01"}, {"new", "2022-01-01"}, {"mid", "2021-01-01"}}) {
    std::int64_t id = Add(name);
    Sql("UPDATE teams SET created_at = '" + std::string(created) + "Z' WHERE id = " + std::to_string(id));
  }
  // Added last and with its real creation time, this team would head the list if teams were not
  // filtered by game.
  Add("elsewhere", other_game);
  auto list = teams().GetTeamsByGameID(Guard(), game_, kWide.Rows);
  ASSERT_THAT(list, IsOk());
  std::vector<std::string> names;
  for (const Team& t : *list) {
    names.push_back(t.Name);
    // Unlike the account list, which leaves the hash empty, this list does fill the password.
    EXPECT_EQ(t.Password, "Pa55word" + t.Name);
    EXPECT_EQ(t.Status, "active");
    EXPECT_EQ(t.GameId, 0) << "not read by the list";
  }
  EXPECT_THAT(names, ElementsAre("new", "mid", "old"));
}

TEST_F(TeamsRepoTest, RenameAndDeleteAndTheirNotFound) {
  std::int64_t id = Add("a");
  ASSERT_THAT(teams().UpdateTeam(Guard(), id, "b"), IsOk());
  EXPECT_EQ(teams().GetTeamByID(Guard(), id)->Name, "b");
  EXPECT_EQ(teams().GetTeamByID(Guard(), id)->Password, "Pa55worda") << "renaming keeps the password";
  // A row that depends on the team, so that the deletion has something to take along.
  Sql("INSERT INTO actions (code, team_id) VALUES ('x', " + std::to_string(id) + ")");
  ASSERT_THAT(teams().DeleteTeam(Guard(), id), IsOk());
  EXPECT_EQ(Sql("SELECT count(*) FROM actions"), "0");

  // The id was valid until a moment ago, so these calls meet a deleted team rather than a number
  // never used.
  const std::pair<std::string, std::string> cases[] = {
      {"GetTeamByID", Outcome(teams().GetTeamByID(Guard(), id))},
      {"UpdateTeam", Outcome(teams().UpdateTeam(Guard(), id, "c"))},
      {"DeleteTeam", Outcome(teams().DeleteTeam(Guard(), id))},
      {"WithTeamLock", Outcome(teams().WithTeamLock(Guard(), id,
                                                    [](TeamLock&) -> Result<void> {
                                                      // The function must not run when there is no team to
                                                      // lock. If it did, this success would also turn the
                                                      // outcome into something other than the expected
                                                      // text.
                                                      ADD_FAILURE() << "called without a team";
                                                      return {};
                                                    }))},
  };
  for (const auto& [name, outcome] : cases) EXPECT_EQ(outcome, "Команда не найдена") << name;
  EXPECT_THAT(teams().GetTeamByID(Guard(), id), FailsWith(ErrTeamNotFound));
}

TEST_F(TeamsRepoTest, ATeamOfAGameThatDoesNotExistIsRefusedAndATeamOutlivesItsCreator) {
  auto r = teams().AddTeam(Guard(), creator_, 987654, "x", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(pg::SqlState(r.error()), "23503") << r.error().Text();

  std::int64_t helper = MakeUser("helper");
  auto id = teams().AddTeam(Guard(), helper, game_, "kept", "p");
  ASSERT_THAT(id, IsOk());
  // Removing the creator must neither be refused nor take the team along; the reference is set to
  // NULL instead.
  Sql("DELETE FROM users WHERE id = " + std::to_string(helper));
  EXPECT_EQ(teams().GetTeamByID(Guard(), *id)->Name, "kept");
  EXPECT_EQ(Sql("SELECT coalesce(creator_id::text, 'null') FROM teams WHERE id = " + std::to_string(*id)), "null");
}

TEST_F(TeamsRepoTest, TheTeamLockCommitsWhatItsFunctionWroteOrNothing) {
  std::int64_t id = Add("a");
  // The lock hands over the team's row together with stores for actions and applications. Writes
  // have to go through these to belong to the lock's transaction, which is committed when the
  // function succeeds and rolled back when it returns an error.
  ASSERT_TRUE(teams().WithTeamLock(Guard(), id, [&](TeamLock& lock) -> Result<void> {
    EXPECT_EQ(lock.team.ID, id);
    EXPECT_EQ(lock.team.Password, "Pa55worda");
    EXPECT_EQ(lock.team.GameId, game_);
    if (auto r = lock.actions.AddAction(Guard(), id, "A1"); !r) return Fail(r.error());
    // The transaction sees its own move.
    auto codes = lock.actions.GetActionsByTeamID(Guard(), id);
    EXPECT_THAT(codes.value_or(std::vector<std::string>{}), ElementsAre("A1"));
    if (auto r = lock.applications.AddApplication(Guard(), id, "clue", "c.png", "image"); !r) return Fail(r.error());
    return {};
  }));
  // Actions come before the slash and applications after it.
  EXPECT_EQ(Sql("SELECT count(*) || '/' || (SELECT count(*) FROM applications) FROM actions"), "1/1");

  const Error stop = Error::New("storyteller failed");
  // Adds one row and deletes another before failing, so both kinds of change have to be undone.
  // Without the rollback the counts would be 2/0 instead of 1/1.
  Result<void> failed = teams().WithTeamLock(Guard(), id, [&](TeamLock& lock) -> Result<void> {
    if (auto r = lock.actions.AddAction(Guard(), id, "A2"); !r) return Fail(r.error());
    if (auto r = lock.applications.DeleteApplicationByTeamIdAndName(Guard(), id, "clue"); !r) return Fail(r.error());
    return Fail(stop);
  });
  // The function's own error must come back to the caller, not a general message about the
  // transaction.
  ASSERT_THAT(failed, FailsWith(stop));
  EXPECT_EQ(Sql("SELECT count(*) || '/' || (SELECT count(*) FROM applications) FROM actions"), "1/1")
      << "the failed move left nothing";
}

TEST_F(TeamsRepoTest, OnATransactionTheTeamLockJoinsIt) {
  std::int64_t id = Add("a");
  const Error stop = Error::New("the change failed later");
  // The rolled-back round has to come first. It leaves no action behind, so the committed round
  // also starts from 0, which the count inside the transaction relies on.
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "rolled back" : "committed");
    Result<void> r = pool().InTx(Guard(), [&](pg::Tx& tx) -> Result<void> {
      // Built on the open transaction instead of the pool, so WithTeamLock has to work inside it
      // and leave the commit to InTx.
      TeamsRepo joined(tx);
      Result<void> locked = joined.WithTeamLock(Guard(), id, [&](TeamLock& lock) -> Result<void> {
        if (auto added = lock.actions.AddAction(Guard(), id, "A1"); !added) return Fail(added.error());
        return {};
      });
      // The count that follows must still be 0 at this point. Any other value would mean that the
      // lock had committed the action before InTx was done.
      if (!locked) return locked;
      // Still the same transaction: the move is seen here and goes with its outcome.
      if (Sql("SELECT count(*) FROM actions") != "0") return Fail("committed by the lock");
      if (fail) return Fail(stop);
      return {};
    });
    EXPECT_EQ(Outcome(r), fail ? stop.Text() : "ok");
    // The action written under the lock shares the fate of the outer transaction: gone after the
    // failure, stored after the success.
    EXPECT_EQ(Sql("SELECT count(*) FROM actions"), fail ? "0" : "1");
  }
}

TEST_F(TeamsRepoTest, MovesOfOneTeamUnderTheLockNeverInterleave) {
  constexpr int kMoves = 8;
  std::int64_t id = Add("a");
  // With one connection for each mover, all of them can have a transaction open at the same time
  // and have to wait for the team lock, not for the pool.
  auto wide = NewPool("pool_max_conns=8");
  ASSERT_TRUE(wide);
  TeamsRepo repo(*wide);
  // Releases all movers together, so that they compete for the lock from the start.
  std::latch start(kMoves);
  std::mutex mu;
  std::vector<std::pair<std::size_t, int>> seen;  // (moves seen after storing mine, my move)
  // The failure put in beforehand exposes a mover that never stored its result. Each thread writes
  // a separate element.
  std::vector<Result<void>> results(kMoves, Fail("not run"));
  {
    // Leaving this block joins the threads, after which seen and results can be read without a
    // lock.
    std::vector<std::jthread> movers;
    for (int i = 0; i < kMoves; ++i) {
      movers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = repo.WithTeamLock(Guard(), id, [&](TeamLock& lock) -> Result<void> {
          if (auto r = lock.actions.AddAction(Guard(), id, "m" + std::to_string(i)); !r) return Fail(r.error());
          // Time between storing the move and reading all moves back, as when telling the story.
          std::this_thread::sleep_for(20ms);
          auto codes = lock.actions.GetActionsByTeamID(Guard(), id);
          if (!codes) return Fail(codes.error());
          // Actions are read oldest first, so the last one is the newest. The list cannot be empty
          // here because this transaction has just added a move.
          EXPECT_EQ(codes->back(), "m" + std::to_string(i)) << "my move is the newest one I see";
          // The team lock should already keep movers apart, but the vector must not depend on the
          // property under test: if that lock failed, unguarded pushes would be a data race.
          std::lock_guard g(mu);
          seen.emplace_back(codes->size(), i);
          return {};
        });
      });
    }
  }
  for (const auto& r : results) ASSERT_THAT(r, IsOk());
  // Pairs sort by the number of moves seen, which restores the order in which the lock was held.
  // For example (2, 0), (1, 5), (3, 7) becomes m5, m0, m7.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    // The counts must run 1, 2, 3 up to 8. Two moves that overlapped without seeing each other's
    // uncommitted rows would report the same count and break the sequence.
    EXPECT_EQ(seen[k].first, k + 1) << "each move saw every earlier move and no later one";
    expected.push_back("m" + std::to_string(seen[k].second));
  }
  // Reads through the fixture's pool once all transactions have ended, so the comparison is with
  // the committed rows.
  ActionsRepo actions(pool());
  EXPECT_EQ(actions.GetActionsByTeamID(Guard(), id).value_or(std::vector<std::string>{}), expected)
      << "the stored order is the order in which the moves held the lock";
}

}  // namespace
}  // namespace quillmoor::repos::test
