// What every store call owes the pool and the server: a done context fails the call at once, a
// call that ends while its statement runs leaves nothing running, a read that fails halfway
// gives its connection back, and each statement is prepared once per connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/games_repo/games_repo.h"
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"
#include "internal/repos/scenarios_repo/scenarios_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "internal/repos/users_repo/users_repo.h"
#include "tests/integration/repos/repos_fixture.h"

namespace quillmoor::repos::test {
namespace {

// Bounds wide enough for every list of these tests.
constexpr ListBounds kWide{.Rows = 1000, .DescriptionChars = 1000};

using ::testing::HasSubstr;

// Every store on one pool.
struct Stores {
  // All eight stores share the one pool, so on a pool of one connection a store that keeps its
  // connection starves the others. The tests below use this: they run a call on one store and then
  // ask the teams store whether a connection is still to be had.
  explicit Stores(pg::Pool& pool)
      : users(pool),
        tokens(pool),
        scenarios(pool),
        games(pool),
        teams(pool),
        actions(pool),
        applications(pool),
        answers(pool) {}
  UsersRepo users;
  RefreshTokensRepo tokens;
  ScenariosRepo scenarios;
  GamesRepo games;
  TeamsRepo teams;
  ActionsRepo actions;
  ApplicationsRepo applications;
  TeamAnswersRepo answers;
};

// Drops the value and passes the error on unchanged, so that calls with different result types fit
// the one signature Result<void>(Stores&, const Context&) of the case tables.
template <typename T>
Result<void> Void(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class StoreCallsTest : public RepoTest {
 protected:
  // The rows build on each other: the scenario needs the user's id, the game the scenario's and
  // the team the game's. The base class goes first, and its outcome has to be asked for, because a
  // skip or a fatal failure inside RepoTest::SetUp returns only from that function and not from
  // this one.
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = MakeUser("ann");
    scenario_ = MakeScenario(user_);
    game_ = MakeGame(scenario_);
    team_ = MakeTeam(game_, "a");
  }

  // One call of each store that writes, and one that reads, under ctx.
  std::vector<std::pair<std::string, std::function<Result<void>(Stores&, const Context&)>>> Calls() {
    // Local copies let the lambdas capture plain ids by value instead of this, so the returned
    // list does not depend on the fixture's fields.
    const std::int64_t user = user_, scenario = scenario_, game = game_, team = team_;
    return {
        {"AddUserWithAgreements",
         [](Stores& s, const Context& ctx) {
           return Void(
               s.users.AddUserWithAgreements(ctx, "bob", "bob@x.org", "h", {"user"}, {{"terms", "1.0", "", ""}}));
         }},
        {"DeleteUser", [user](Stores& s, const Context& ctx) { return s.users.DeleteUser(ctx, user); }},
        {"GetUsers", [](Stores& s, const Context& ctx) { return Void(s.users.GetUsers(ctx, kWide.Rows)); }},
        {"AddRefreshToken",
         [user](Stores& s, const Context& ctx) {
           return s.tokens.AddRefreshToken(ctx, user, std::chrono::system_clock::now() + std::chrono::hours(1), "j");
         }},
        {"AddScenario",
         [user](Stores& s, const Context& ctx) { return Void(s.scenarios.AddScenario(ctx, "n", user)); }},
        {"EditStoryByScenarioID",
         [scenario](Stores& s, const Context& ctx) {
           // The edit would succeed and change the story, so a call that wrongly ran would show up
           // in the comparison of Everything().
           return s.scenarios.EditStoryByScenarioID(ctx, scenario, [](const std::string&) -> Result<std::string> {
             return std::string(R"({"edited": true})");
           });
         }},
        {"GetScenariosByAuthorID",
         [user](Stores& s, const Context& ctx) { return Void(s.scenarios.GetScenariosByAuthorID(ctx, user, kWide)); }},
        {"StartGame", [game](Stores& s, const Context& ctx) { return s.games.StartGame(ctx, game); }},
        {"GetGames", [](Stores& s, const Context& ctx) { return Void(s.games.GetGames(ctx, kWide)); }},
        {"UpdateTeam", [team](Stores& s, const Context& ctx) { return s.teams.UpdateTeam(ctx, team, "renamed"); }},
        {"WithTeamLock",
         [team](Stores& s, const Context& ctx) {
           // The inner lambda borrows ctx and team by reference, which holds only while the
           // callback runs inside the WithTeamLock call.
           return s.teams.WithTeamLock(ctx, team,
                                       [&](TeamLock& lock) { return Void(lock.actions.AddAction(ctx, team, "x")); });
         }},
        {"AddAction", [team](Stores& s, const Context& ctx) { return Void(s.actions.AddAction(ctx, team, "x")); }},
        {"GetActionsCountByTeamIDs",
         [team](Stores& s, const Context& ctx) { return Void(s.actions.GetActionsCountByTeamIDs(ctx, {team})); }},
        {"AddApplication",
         [team](Stores& s, const Context& ctx) { return Void(s.applications.AddApplication(ctx, team, "e", "", "")); }},
        {"UpsertAnswers",
         [team](Stores& s, const Context& ctx) {
           return s.answers.UpsertAnswers(ctx, team, {{0, "q", "x", {}}});
         }},
        {"GetAnswersByGameID",
         [game](Stores& s, const Context& ctx) { return Void(s.answers.GetAnswersByGameID(ctx, game)); }},
    };
  }

  // One text made of the snapshots of nine tables, compared before and after to prove that nothing
  // changed. A table that a store call writes but that is missing from this list would escape the
  // comparison, so add new tables here.
  std::string Everything() {
    std::string out;
    for (const char* table : {"users", "user_agreements", "refresh_tokens", "scenarios", "games", "teams", "actions",
                              "applications", "team_answers"}) {
      out += Snapshot(table) + "\n--\n";
    }
    return out;
  }

  // Zero until SetUp has made the rows; Calls() copies the values, so it must be called after
  // SetUp.
  std::int64_t user_ = 0, scenario_ = 0, game_ = 0, team_ = 0;
};

// Runs each call of Calls() four times: with an expired and with a cancelled context, on a pool
// that leads nowhere and on the live one. The first pool exposes a call that tries to connect
// before it looks at the context, the live one a call that reaches the tables.
TEST_F(StoreCallsTest, ADoneContextFailsEveryCallAtOnceAndChangesNothing) {
  std::shared_ptr<CancelSource> source;
  const Context cancelled = Context().WithCancel(&source);
  source->Cancel();
  // The deadline already lies a millisecond in the past when the context is made, so the test
  // needs no sleep to see it expire.
  const Context expired = Context().WithDeadline(Context::Clock::now() - 1ms);
  // A pool that cannot connect: only a call that skipped the context check could reach for it.
  auto nowhere = pg::Pool::Create("host=/nonexistent/socket/dir port=1 dbname=x");
  // Creating the pool has to succeed although its host does not exist; a failure to connect may
  // only come up when a connection is asked for.
  ASSERT_THAT(nowhere, IsOk());
  Stores on_nothing(**nowhere);
  Stores live(pool());
  const std::string before = Everything();
  for (const auto& [name, call] : Calls()) {
    SCOPED_TRACE(name);
    for (Stores* stores : {&on_nothing, &live}) {
      Result<void> a = call(*stores, expired);
      // The two ways of ending have separate errors, and a call must report the one that fits: a
      // passed deadline is not a cancellation.
      ASSERT_THAT(a, FailsWith(ErrDeadlineExceeded));
      Result<void> b = call(*stores, cancelled);
      ASSERT_THAT(b, FailsWith(ErrCanceled));
    }
  }
  EXPECT_EQ(Everything(), before);
}

TEST_F(StoreCallsTest, ACallThatEndsWhileItsStatementWaitsLeavesNothingRunning) {
  // Each call waits for a row lock held from outside; its context ends first.
  struct Case {
    std::string name;
    // It locks the very row that the call needs, so the call cannot finish while the holder lives.
    std::string lock;       // taken by the holder
    // Matched as a prefix in the activity query below, so it must be the exact start of the SQL
    // text, down to spaces and column order.
    std::string statement;  // what the blocked call runs, as pg_stat_activity shows it
    std::function<Result<void>(Stores&, const Context&)> call;
  };
  const std::int64_t team = team_, user = user_, scenario = scenario_;
  const Case cases[] = {
      {"UpdateTeam", "SELECT 1 FROM teams WHERE id = " + std::to_string(team) + " FOR UPDATE", "UPDATE teams",
       [team](Stores& s, const Context& ctx) { return s.teams.UpdateTeam(ctx, team, "renamed"); }},
      {"DeleteUser inside its transaction", "SELECT 1 FROM users WHERE id = " + std::to_string(user) + " FOR UPDATE",
       "DELETE FROM users", [user](Stores& s, const Context& ctx) { return s.users.DeleteUser(ctx, user); }},
      {"WithTeamLock waiting for the team", "SELECT 1 FROM teams WHERE id = " + std::to_string(team) + " FOR UPDATE",
       "SELECT id, name, status, password, game_id FROM teams",
       [team](Stores& s, const Context& ctx) {
         // The lock is never granted, so the callback must not run. ADD_FAILURE is used because
         // the ASSERT macros return void and do not compile in a lambda that returns a Result.
         return s.teams.WithTeamLock(ctx, team, [](TeamLock&) -> Result<void> {
           ADD_FAILURE() << "ran without the lock";
           return {};
         });
       }},
      {"EditStoryByScenarioID waiting for the row",
       "SELECT 1 FROM scenarios WHERE id = " + std::to_string(scenario) + " FOR UPDATE",
       "SELECT scenario FROM scenarios",
       [scenario](Stores& s, const Context& ctx) {
         return s.scenarios.EditStoryByScenarioID(ctx, scenario, [](const std::string&) -> Result<std::string> {
           ADD_FAILURE() << "ran without the lock";
           return std::string("{}");
         });
       }},
  };
  enum class End { kDeadline, kCancel };
  for (const Case& c : cases) {
    for (End end : {End::kDeadline, End::kCancel}) {
      SCOPED_TRACE(c.name + (end == End::kDeadline ? " / deadline" : " / cancel"));
      const std::string before = Everything();
      // A fresh pool of a single connection for each round: if the ended call kept or broke that
      // connection, the GetTeamByID at the end of the round could not succeed, and no round
      // inherits damage from the one before.
      auto caller_pool = NewPool("pool_max_conns=1");
      ASSERT_TRUE(caller_pool);
      quillmoor::test::PgLockHolder holder(db(), c.lock);
      ASSERT_TRUE(holder.Held());

      Stores stores(*caller_pool);
      std::shared_ptr<CancelSource> source;
      // Declared after holder and source, so it is destroyed, and thereby joined, before them. The
      // thread uses holder by reference, also when an ASSERT leaves the test early.
      std::jthread canceller;
      Context ctx;
      if (end == End::kDeadline) {
        // The lock is released only after the call has returned, so nothing but this timeout can
        // end the wait.
        ctx = Context().WithTimeout(300ms);
      } else {
        // Cancelled only once the statement waits on the row, so the cancel meets a running wait.
        ctx = Context().WithCancel(&source);
        canceller = std::jthread([source, &holder, &c] {
          // EXPECT and not ASSERT: the cancel must follow even if no waiter was seen, or the call
          // in the main thread would stay blocked on the lock.
          EXPECT_TRUE(holder.WaitForWaiter(c.statement)) << "the call never waited on the lock";
          source->Cancel();
        });
      }
      Result<void> r = c.call(stores, ctx);
      ASSERT_THAT(r, FailsWith(end == End::kDeadline ? ErrDeadlineExceeded : ErrCanceled));
      // Asked while the lock is still held, when a statement left behind would still be waiting;
      // after the release it could finish and vanish unseen. The condition state <> 'idle' also
      // counts a session that sits in an open transaction. For the first case the pattern is
      // 'UPDATE teams%'.
      EXPECT_EQ(Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                    "pg_backend_pid() AND state <> 'idle' AND query LIKE '" +
                    c.statement + "%'"),
                "0");

      // A forgotten statement would get its row now and go through, which the snapshot after it is
      // there to catch.
      holder.Release();
      EXPECT_EQ(Everything(), before) << "the ended call left no trace, also after the lock went";
      // The caller's pool goes on.
      EXPECT_THAT(stores.teams.GetTeamByID(Guard(), team), IsOk()) << "pool unusable after the ended call";
    }
  }
}

// All cases share one pool with one connection, so a single connection that is not given back
// blocks the rest of the test. The spoilt rows and loosened columns stay in place for the later
// cases, so new cases must reckon with them.
TEST_F(StoreCallsTest, AReadThatFailsHalfwayGivesItsConnectionBack) {
  // Each case spoils a row that comes after a good one, so that reading fails halfway.
  std::int64_t team_b = MakeTeam(game_, "b");
  MakeScenario(user_, "second");
  MakeGame(scenario_, "second");
  MakeUser("bob");
  // Two rows in each table for each team, so that every one of these lists has a good row before
  // the spoilt one.
  for (std::int64_t t : {team_, team_b}) {
    const std::string id = std::to_string(t);
    Sql("INSERT INTO actions (code, team_id) VALUES ('x', " + id + "), ('y', " + id + ")");
    Sql("INSERT INTO applications (name, image, file_type, team_id) VALUES ('e', 'i', '', " + id +
        "), ('f', 'i', '', " + id + ")");
    Sql("INSERT INTO team_answers (team_id, question_code, answer) VALUES (" + id + ", 'q1', 'a'), (" + id +
        ", 'q2', 'b')");
  }
  const std::string b = std::to_string(team_b);
  struct Case {
    std::string name;
    // Run once before the rounds of its case; empty where the failure comes from the callback and
    // not from a row.
    std::string spoil;
    std::function<Result<void>(Stores&, const Context&)> call;
  };
  // NOT NULL has to be dropped first, as the UPDATE to NULL would be refused otherwise. Where a
  // case sets created_at to 2001, the spoilt row becomes the oldest and comes last in a list that
  // starts with the newest.
  const Case cases[] = {
      {"GetUsers", "UPDATE users SET roles = '\"not a list\"', created_at = '2001-01-01Z' WHERE username = 'bob'",
       [](Stores& s, const Context& ctx) { return Void(s.users.GetUsers(ctx, kWide.Rows)); }},
      {"GetScenariosByAuthorID",
       "ALTER TABLE scenarios ALTER name DROP NOT NULL; UPDATE scenarios SET name = NULL, created_at = '2001-01-01Z' "
       "WHERE name = 'second'",
       [this](Stores& s, const Context& ctx) { return Void(s.scenarios.GetScenariosByAuthorID(ctx, user_, kWide)); }},
      {"GetGames",
       "ALTER TABLE games ALTER name DROP NOT NULL; UPDATE games SET name = NULL, created_at = '2001-01-01Z' WHERE "
       "name = 'second'",
       [](Stores& s, const Context& ctx) { return Void(s.games.GetGames(ctx, kWide)); }},
      {"GetTeamsByGameID",
       "ALTER TABLE teams ALTER name DROP NOT NULL; UPDATE teams SET name = NULL, created_at = '2001-01-01Z' WHERE "
       "name = 'b'",
       [this](Stores& s, const Context& ctx) { return Void(s.teams.GetTeamsByGameID(ctx, game_, kWide.Rows)); }},
      {"GetActionsByTeamID",
       "ALTER TABLE actions ALTER code DROP NOT NULL; UPDATE actions SET code = NULL WHERE code = 'y'",
       [this](Stores& s, const Context& ctx) { return Void(s.actions.GetActionsByTeamID(ctx, team_)); }},
      {"GetApplicationsByTeamIDsAndState",
       "ALTER TABLE applications ALTER image DROP NOT NULL; UPDATE applications SET image = NULL WHERE team_id = " + b,
       [this, team_b](Stores& s, const Context& ctx) {
         return Void(s.applications.GetApplicationsByTeamIDsAndState(ctx, {team_, team_b}, "need"));
       }},
      {"GetAnswersByGameID",
       "ALTER TABLE team_answers ALTER answer DROP NOT NULL; UPDATE team_answers SET answer = NULL WHERE team_id = " +
           b,
       [this](Stores& s, const Context& ctx) { return Void(s.answers.GetAnswersByGameID(ctx, game_)); }},
      {"a failing edit inside a transaction", "",
       [this](Stores& s, const Context& ctx) {
         // The callback fails after the row has been read, so the store has to give up an open
         // transaction and not just a finished read.
         return s.scenarios.EditStoryByScenarioID(
             ctx, scenario_, [](const std::string&) -> Result<std::string> { return Fail("bad edit"); });
       }},
      {"a failing move under the team lock", "",
       [this](Stores& s, const Context& ctx) {
         // Both ways out of this callback are failures, so the transaction that holds the team
         // lock must end without a commit and return its connection.
         return s.teams.WithTeamLock(ctx, team_, [&](TeamLock& lock) -> Result<void> {
           if (auto r = lock.actions.GetActionsByTeamID(ctx, team_); !r) return Fail(r.error());
           return Fail("bad move");
         });
       }},
  };
  auto one = NewPool("pool_max_conns=1");
  ASSERT_TRUE(one);
  Stores stores(*one);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.spoil.empty()) Sql(c.spoil);
    // With one connection, a leak in the first round already shows in the second, which would then
    // wait for a connection until its context ends.
    for (int round = 0; round < 3; ++round) {
      Result<void> r = c.call(stores, Guard());
      ASSERT_FALSE(r) << "the spoilt row was read";
      // An error that speaks of the context means that the call ran out of time instead of failing
      // on the row, which the ASSERT above cannot tell apart.
      EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("context"))) << "waited for a connection";
    }
    // A connection kept by the failed read would make this wait until the bound.
    Result<Team> after = stores.teams.GetTeamByID(Context().WithTimeout(5s), team_);
    EXPECT_THAT(after, IsOk());
  }
}

TEST_F(StoreCallsTest, EachStatementIsPreparedOncePerConnectionAndReused) {
  // One connection is needed here, since pg_prepared_statements lists only the statements of the
  // session that asks. On a larger pool the query could land on a connection that never ran the
  // calls.
  auto one = NewPool("pool_max_conns=1");
  ASSERT_TRUE(one);
  Stores stores(*one);
  for (int i = 0; i < 5; ++i) ASSERT_THAT(stores.teams.GetTeamByID(Guard(), team_), IsOk());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(stores.games.GetGameByID(Guard(), game_), IsOk());
  // Each run of a prepared statement counts as either a generic or a custom plan, so the sum is
  // the number of runs whichever way the server planned them. Ordering by name makes the text the
  // same each time.
  auto row = one->QueryRow(Guard(), pg::Sql("SELECT string_agg(name || '=' || (generic_plans + custom_plans), ','"
                                            " ORDER BY name) FROM pg_prepared_statements"));
  ASSERT_THAT(row, IsOk());
  // Five and three runs under one name each: a statement prepared anew would start its count again
  // or appear under a second name. The query above must not be listed either, so it has to run
  // without a named statement.
  EXPECT_EQ(row->Get<std::string>(0).value_or(""), "games_get_by_id=3,teams_get_by_id=5");
}

}  // namespace
}  // namespace quillmoor::repos::test
