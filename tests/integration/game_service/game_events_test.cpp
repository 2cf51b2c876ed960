// The events of a game: every change writes exactly one, numbered without gaps after it commits,
// and a LISTENing connection hears it once the change has committed, never otherwise; no change
// waits on its game's counter; the retention pruning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/repos/game_events_repo/game_events_repo.h"
#include "internal/services/game_service/event_numbering.h"
#include "internal/services/game_service/event_retention.h"
#include "tests/integration/game_service/game_fixture.h"

namespace quillmoor::game_service::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// A connection of its own, outside every pool: it listens, or holds a lock for a test.
class RawConn {
 public:
  // EXPECT only records a failed connection: the object is still built, and a later Exec on it
  // reports its own failure.
  explicit RawConn(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~RawConn() { PQfinish(conn_); }
  // The destructor closes conn_, so a copy would close the same connection a second time.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Runs in the one session of this connection, so a BEGIN here keeps its locks through later
  // calls until ROLLBACK or COMMIT. Rows are accepted and dropped, which lets a locking SELECT
  // pass like a plain command. A failure is recorded with the statement's text and the test goes
  // on.
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }

  // The payloads of the notifications on channel that arrive until count have, or until wait
  // has passed without a new one.
  std::vector<std::string> Take(const std::string& channel, std::size_t count, std::chrono::milliseconds wait) {
    std::vector<std::string> got;
    while (got.size() < count) {
      bool fresh = false;
      // PQnotifies hands out what libpq has already read and never touches the socket. The queue
      // is therefore emptied before any poll: a notification that came in with an earlier read
      // would otherwise be waited for in vain. As the whole queue is taken, the result can hold
      // more than count, and a size check by the caller then shows the surplus.
      while (PGnotify* n = PQnotifies(conn_)) {
        // A notification of another channel is dropped, but still counts as fresh, so it too
        // restarts the wait.
        if (channel == n->relname) got.emplace_back(n->extra);
        PQfreemem(n);
        fresh = true;
      }
      // After a fresh round the queue is looked at once more before polling. Each poll gets the
      // full wait again, so wait bounds the silence between notifications and not the length of
      // the call.
      if (got.size() >= count || fresh) continue;
      pollfd fd{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
      // Zero is a timeout and a negative value an error; both end the wait without a failure here,
      // and the caller sees it as a list that is too short.
      if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) break;
      // Moves the bytes from the socket into libpq. Without it PQnotifies would find nothing new
      // and poll would report the same bytes again at once.
      if (PQconsumeInput(conn_) == 0) {
        ADD_FAILURE() << PQerrorMessage(conn_);
        break;
      }
    }
    return got;
  }
  // Whatever arrives within wait.
  std::vector<std::string> Drain(const std::string& channel, std::chrono::milliseconds wait = 300ms) {
    // The count is never reached, so the call ends after wait without a new notification, or on a
    // connection error. Proving silence therefore costs the full wait.
    return Take(channel, SIZE_MAX, wait);
  }

 private:
  PGconn* conn_;
};

// The answers carry texts no payload may show; the evidence of A1 is two pieces.
story::Story Case() {
  story::Story s;
  // A move to A1 earns two pieces, to B2 one and to C3 none. The tests also move to "zz", which is
  // no place here and earns none either.
  s.Places = {MakePlace("A1", {Evidence("Письмо", "letter.png"), Evidence("Запись", "voice.mp3")}),
              MakePlace("B2", {Evidence("Нож", "knife.png")}), MakePlace("C3")};
  // The quote inside the second code is deliberate: the score event carries the code, and it must
  // come out escaped as q\"2 for the payload to stay valid JSON.
  s.Questions = {story::Question{.Code = "q1", .Text = "Кто?", .Answer = "Дворецкий"},
                 story::Question{.Code = "q\"2", .Text = "Где?", .Answer = "В саду"}};
  return s;
}

// Gives each test a fresh game without events and a listener that is on its channel before the
// test makes its first change, so the first event heard is number 1.
class GameEventsTest : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    game_ = NewGame(NewScenario(Case()));
    channel_ = repos::GameEventChannel(game_);
    listener_ = std::make_unique<RawConn>(db().ConnInfo());
    // PostgreSQL delivers nothing that was sent before the LISTEN took effect, so this has to be
    // done before the test body changes the game.
    listener_->Exec("LISTEN " + channel_);
  }
  void TearDown() override {
    // Closed first, so that the listening session is gone when the base fixture tears down.
    listener_.reset();
    GameTest::TearDown();
  }

  std::string G() const { return std::to_string(game_); }
  std::string Events() { return Sql("SELECT count(*) FROM game_events"); }
  // The game's rows as "seq|team|payload", in seq order.
  std::vector<std::string> Rows() {
    // Joining NULL with || gives NULL and string_agg skips NULLs, so without the '-' an event of
    // no team would vanish from the list. The outer coalesce turns the NULL of a game without
    // events into an empty text.
    return Lines(
        Sql("SELECT coalesce(string_agg(seq || '|' || coalesce(team_id::text, '-') || '|' || payload,"
            " E'\\n' ORDER BY seq), '') FROM game_events WHERE game_id = " +
            G()));
  }
  std::string LastAction(std::int64_t team) {
    // The highest id stands for the newest move. After an undo this names the move before it, so
    // the id of a move to be undone has to be read beforehand.
    return Sql("SELECT max(id) FROM actions WHERE team_id = " + std::to_string(team));
  }

  std::int64_t game_ = 0;
  std::string channel_;
  std::unique_ptr<RawConn> listener_;
};

// ---- one event per change ----------------------------------------------------------------------

TEST_F(GameEventsTest, EveryChangeWritesOneEventThatIsHeardAfterItsCommit) {
  // Filled by the first step. The lambdas below capture it by reference, so the later steps see
  // the stored team and its password.
  game_service::Team team;
  std::string given;  // the id of the handed-over letter
  const std::string secretAnswer = "Дворецкий с ножом в саду";
  auto T = [&] { return std::to_string(team.ID); };
  struct Step {
    std::string name;
    std::function<Result<void>()> change;
    // A function and not a text, because it holds ids that exist only once change has run; it is
    // called after it.
    std::function<std::string()> want;  // the payload after "id"
    // Whether the row's team_id is set; the game_state events belong to no team and show "-" in
    // Rows.
    bool ofTeam;
  };
  const std::vector<Step> steps = {
      {"team added",
       [&]() -> Result<void> {
         Result<game_service::Team> t = service().AddTeam(Guard(), author_, game_, "Сыщики");
         if (!t) return Fail(t.error());
         team = *t;
         return {};
       },
       [&] { return R"("kind":"team_added","game":)" + G() + R"(,"team":)" + T(); }, true},
      {"start", [&] { return service().StartGame(Guard(), game_); },
       [&] { return R"("kind":"game_state","game":)" + G() + R"(,"status":"run")"; }, false},
      {"a move earning two pieces", [&] { return service().AddTeamAction(Guard(), team.ID, team.Password, "A1"); },
       [&] {
         return R"("kind":"move","game":)" + G() + R"(,"team":)" + T() + R"(,"action":)" + LastAction(team.ID) +
                R"(,"evidence":2)";
       },
       true},
      {"a move earning nothing", [&] { return service().AddTeamAction(Guard(), team.ID, team.Password, "zz"); },
       [&] {
         return R"("kind":"move","game":)" + G() + R"(,"team":)" + T() + R"(,"action":)" + LastAction(team.ID) +
                R"(,"evidence":0)";
       },
       true},
      {"undo",
       [&]() -> Result<void> {
         given = LastAction(team.ID);  // the removed move's id, read before it goes
         return service().DeleteLastTeamAction(Guard(), team.ID);
       },
       [&] { return R"("kind":"undo","game":)" + G() + R"(,"team":)" + T() + R"(,"action":)" + given; }, true},
      {"hand-over",
       [&]() -> Result<void> {
         // Read before the hand-over, like the move's id before the undo; want then expects
         // exactly this id in the applications list.
         given = Sql("SELECT id FROM applications WHERE name = 'Письмо' AND team_id = " + T());
         return service().GiveTeamApplications(Guard(), team.ID, "Письмо");
       },
       [&] {
         return R"("kind":"evidence_given","game":)" + G() + R"(,"team":)" + T() + R"(,"count":1,"applications":[)" +
                given + "]";
       },
       true},
      {"answers, one question twice",
       [&] {
         // Three answers for two questions: q1 comes twice and counts once, so the event says 2.
         return service().SubmitTeamAnswers(Guard(), team.ID, team.Password,
                                            {{"q1", "сначала"}, {"q\"2", secretAnswer}, {"q1", secretAnswer}});
       },
       [&] { return R"("kind":"answers","game":)" + G() + R"(,"team":)" + T() + R"(,"count":2)"; }, true},
      {"score", [&] { return service().SetTeamAnswerScore(Guard(), team.ID, "q\"2", 5); },
       [&] { return R"("kind":"score","game":)" + G() + R"(,"team":)" + T() + R"(,"question":"q\"2","score":5)"; },
       true},
      {"score cleared", [&] { return service().SetTeamAnswerScore(Guard(), team.ID, "q1", std::nullopt); },
       [&] { return R"("kind":"score","game":)" + G() + R"(,"team":)" + T() + R"(,"question":"q1","score":null)"; },
       true},
      {"pause", [&] { return service().PauseGame(Guard(), game_); },
       [&] { return R"("kind":"game_state","game":)" + G() + R"(,"status":"pause")"; }, false},
      {"play", [&] { return service().PlayGame(Guard(), game_); },
       [&] { return R"("kind":"game_state","game":)" + G() + R"(,"status":"run")"; }, false},
      {"finish", [&] { return service().FinishGame(Guard(), game_); },
       [&] { return R"("kind":"game_state","game":)" + G() + R"(,"status":"finish")"; }, false},
      {"reset", [&] { return service().ResetGame(Guard(), game_); },
       [&] { return R"("kind":"game_state","game":)" + G() + R"(,"status":"draft")"; }, false},
      {"team removed", [&] { return service().DeleteTeam(Guard(), team.ID); },
       [&] { return R"("kind":"team_removed","game":)" + G() + R"(,"team":)" + T(); }, true},
  };
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    // The game starts without events and each step writes one, so step i has number i + 1: "team
    // added" is 1 and "team removed", the last of the fourteen, is 14.
    const std::string seq = std::to_string(i + 1);
    // Fatal, because the later steps need the team and the numbers of the earlier ones.
    ASSERT_THAT(step.change(), IsOk());
    const std::string payload = "{\"id\":" + seq + "," + step.want() + "}";
    // The number is given after the commit, so the row may not be there yet when change returns.
    // Hearing the event first makes it certain that Rows below finds it.
    EXPECT_THAT(listener_->Take(channel_, 1, 5s), ElementsAre(payload));
    // The comparison above only shows that two texts are equal; this shows that the expected text
    // is JSON at all, which matters for the escaped quote in q"2.
    EXPECT_TRUE(nlohmann::json::accept(payload)) << payload;
    rows.push_back(seq + "|" + (step.ofTeam ? T() : "-") + "|" + payload);
    // Compares the whole list after every step, so an extra row or a change to an earlier one
    // shows at the step that caused it. The reset and the removal of the team must leave the older
    // rows, with their team ids, as they were.
    EXPECT_EQ(Rows(), rows);
  }
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());

  // Neither the team's password nor an answer text ever goes out.
  for (const std::string& row : Rows()) {
    EXPECT_THAT(row, Not(HasSubstr(team.Password)));
    EXPECT_THAT(row, Not(HasSubstr(secretAnswer)));
    EXPECT_THAT(row, Not(HasSubstr("сначала")));
  }
  // A rename and a deleted game have no events of their own.
  game_service::Team other = NewTeam(game_);
  // Takes the new team's own event off the connection, so that the Drain below speaks for the
  // rename and the deletion alone.
  ASSERT_THAT(listener_->Take(channel_, 1, 5s), SizeIs(1));
  ASSERT_THAT(service().UpdateTeam(Guard(), other.ID, "Другие"), IsOk());
  ASSERT_THAT(service().DeleteGame(Guard(), game_), IsOk());
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
}

TEST_F(GameEventsTest, EachGameCountsItsOwnEventsOnItsOwnChannel) {
  // Built on the first game's scenario, so the two games share everything but their id.
  const std::int64_t second = NewGame(std::stoll(Sql("SELECT scenario_id FROM games WHERE id = " + G())));
  const std::string otherChannel = repos::GameEventChannel(second);
  EXPECT_EQ(otherChannel, "game_events_" + std::to_string(second));
  // The starts are interleaved on purpose: with one counter for both games, game_ would get 2 and
  // the second game 1 and 3. Starting the second game again while it runs succeeds and is an event
  // too, hence "1,2" below.
  ASSERT_THAT(service().StartGame(Guard(), second), IsOk());
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  ASSERT_THAT(service().StartGame(Guard(), second), IsOk());
  EXPECT_THAT(listener_->Take(channel_, 1, 5s),
              ElementsAre(R"({"id":1,"kind":"game_state","game":)" + G() + R"(,"status":"run"})"));
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
  EXPECT_EQ(
      Sql("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM game_events WHERE game_id = " + std::to_string(second)),
      "1,2");
}

// ---- order under concurrency -------------------------------------------------------------------

TEST_F(GameEventsTest, ConcurrentMovesAreNumberedWithoutGapsInTheOrderTheyAreHeard) {
  constexpr int kThreads = 8;
  constexpr int kMoves = 50;
  std::vector<game_service::Team> teams;
  for (int t = 0; t < kThreads; ++t) teams.push_back(NewTeam(game_, "Команда " + std::to_string(t)));
  // The eight team events take numbers 1 to 8 and are consumed here, so what is heard next begins
  // with the first move.
  ASSERT_THAT(listener_->Take(channel_, kThreads, 5s), SizeIs(kThreads));
  // A second service on a pool of its own, as a second server process would be.
  std::unique_ptr<pg::Pool> secondPool = NewPool();
  Stack second(*secondPool, kDomain);

  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const std::vector<std::string> codes = {"A1", "B2", "C3", "zz"};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the fixture's service and odd ones the second, so both number events of
      // the same game at the same time.
      GameService& s = t % 2 == 0 ? service() : second.service;
      for (int m = 0; m < kMoves; ++m) {
        // The start is shifted by thread: thread 0 begins with A1, thread 1 with B2. Failures are
        // counted in an atomic and judged on the main thread, since a fatal assertion here would
        // leave only the lambda.
        if (!s.AddTeamAction(Guard(), teams[t].ID, teams[t].Password, codes[(t + m) % codes.size()])) ++failed;
      }
    });
  }
  // Listens while the threads still run; the 10 seconds are the longest allowed silence, not the
  // time for the 400 moves.
  std::vector<std::string> heard = listener_->Take(channel_, kThreads * kMoves, 10s);
  // Joined before the first ASSERT: returning from the test with a joinable std::thread would end
  // the whole process.
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_THAT(heard, SizeIs(kThreads * kMoves));
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());

  std::set<std::int64_t> actions;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    nlohmann::json e = nlohmann::json::parse(heard[i]);
    // The first move heard must be 8 + 1 + 0 = 9 and the last 8 + 1 + 399 = 408, so a gap, a
    // repeat or a swap fails at the place where it happens.
    ASSERT_EQ(e["id"], kThreads + 1 + static_cast<int>(i)) << heard[i];  // after the teams' events
    EXPECT_EQ(e["kind"], "move");
    actions.insert(e["action"].get<std::int64_t>());
  }
  // A set, so a move announced twice would leave fewer than 400 ids.
  EXPECT_THAT(actions, SizeIs(kThreads * kMoves));
  // 8 team events and 400 moves make 408. Count, lowest, highest and distinct count together leave
  // no room for a gap or a duplicate.
  EXPECT_EQ(Sql("SELECT count(*) || ',' || min(seq) || ',' || max(seq) || ',' || count(DISTINCT seq)"
                " FROM game_events WHERE game_id = " +
                G()),
            "408,1,408,408");
  EXPECT_EQ(Sql("SELECT seq FROM game_event_counters WHERE game_id = " + G()), "408");
  // What was heard is what is stored, seq for seq, and names every stored move once.
  std::string joined;
  for (const std::string& h : heard) joined += (joined.empty() ? "" : "\n") + h;
  EXPECT_EQ(Sql("SELECT string_agg(payload, E'\\n' ORDER BY seq) FROM game_events WHERE seq > " +
                std::to_string(kThreads) + " AND game_id = " + G()),
            joined);
  // The heard ids go into the IN list, and 400 matches mean that each of them is a stored move of
  // this game's teams.
  EXPECT_EQ(Sql("SELECT count(*) FROM actions a JOIN teams t ON t.id = a.team_id WHERE t.game_id = " + G() +
                " AND a.id IN (" +
                [&] {
                  std::string ids;
                  for (std::int64_t a : actions) ids += (ids.empty() ? "" : ",") + std::to_string(a);
                  return ids;
                }() +
                ")"),
            "400");
}

// ---- no event without its change ---------------------------------------------------------------

TEST_F(GameEventsTest, ARefusedOrFailedChangeWritesAndSendsNothing) {
  game_service::Team team = NewTeam(game_);
  ASSERT_THAT(service().AddTeamAction(Guard(), team.ID, team.Password, "A1"), IsOk());
  // The team and its move are events 1 and 2. They must be heard before the snapshots are taken:
  // numbering follows the commit, and a late one would look like a change made by a refused call.
  ASSERT_THAT(listener_->Take(channel_, 2, 5s), SizeIs(2));
  const std::string before = Snapshot("game_events", "game_id, seq");
  const std::string counters = Snapshot("game_event_counters");
  const std::string moves = Snapshot("actions", "id");
  // The game stays in "draft": answers are refused.
  const struct {
    std::string name;
    std::function<Result<void>()> change;
  } refused[] = {
      {"a move with a wrong password",
       [&] { return service().AddTeamAction(Guard(), team.ID, team.Password + "x", "B2"); }},
      {"a move of no team", [&] { return service().AddTeamAction(Guard(), 987654, team.Password, "B2"); }},
      {"answers while the game is not running",
       [&] {
         return service().SubmitTeamAnswers(Guard(), team.ID, team.Password, {{"q1", "x"}});
       }},
      {"an undo of no team", [&] { return service().DeleteLastTeamAction(Guard(), 987654); }},
      {"a hand-over of nothing", [&] { return service().GiveTeamApplications(Guard(), team.ID, "Ничего"); }},
      {"a hand-over to no team", [&] { return service().GiveTeamApplications(Guard(), 987654, "Письмо"); }},
      {"a score of no question", [&] { return service().SetTeamAnswerScore(Guard(), team.ID, "q9", 1); }},
      {"a state change of no game", [&] { return service().StartGame(Guard(), 987654); }},
      {"a team for no game",
       [&]() -> Result<void> {
         // AddTeam returns a team, so its error is passed on in a Result<void> to fit the table.
         Result<game_service::Team> t = service().AddTeam(Guard(), author_, 987654, "Никто");
         if (!t) return Fail(t.error());
         return {};
       }},
      {"removing no team", [&] { return service().DeleteTeam(Guard(), 987654); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.change(), Not(IsOk()));
  }
  // One Drain serves all the refusals; the snapshots then show that the events, the counters and
  // the moves are untouched.
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
  EXPECT_EQ(Snapshot("game_events", "game_id, seq"), before);
  EXPECT_EQ(Snapshot("game_event_counters"), counters);
  EXPECT_EQ(Snapshot("actions", "id"), moves);

  // Answers checked whole: a running game, one unknown question, nothing stored, nothing sent.
  ASSERT_THAT(service().StartGame(Guard(), game_), IsOk());
  ASSERT_THAT(listener_->Take(channel_, 1, 5s), SizeIs(1));
  // q1 is known and q7 is not. The count of team_answers at the end shows that the valid answer
  // was not kept either.
  ASSERT_THAT(service().SubmitTeamAnswers(Guard(), team.ID, team.Password, {{"q1", "x"}, {"q7", "y"}}),
              FailsWith(ErrQuestionNotFound));
  ASSERT_THAT(service().SubmitTeamAnswers(Guard(), team.ID, team.Password, {}), IsOk());  // stores nothing
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
  // Team, move and start make three; neither the refused answers nor the empty list added one.
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events WHERE game_id = " + G()), "3");
  EXPECT_EQ(Snapshot("actions", "id"), moves);
  EXPECT_EQ(Sql("SELECT count(*) FROM team_answers"), "0");
}

TEST_F(GameEventsTest, AMoveWhoseStatementFailsMidwayWritesAndSendsNothing) {
  game_service::Team team = NewTeam(game_);
  ASSERT_THAT(listener_->Take(channel_, 1, 5s), SizeIs(1));
  // The second piece of evidence is refused by the database, after the move and the first piece.
  Sql("CREATE FUNCTION refuse_recording() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.name = 'Запись' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  // A1 earns "Письмо" and "Запись", and the trigger raises only for the second, so the failure
  // comes when part of the work is already done.
  Sql("CREATE TRIGGER refuse_recording BEFORE INSERT ON applications FOR EACH ROW EXECUTE FUNCTION refuse_recording()");
  // The trigger's own message must come through, which shows that the move failed there and not
  // for some other reason.
  EXPECT_THAT(Outcome(service().AddTeamAction(Guard(), team.ID, team.Password, "A1")), HasSubstr("refused"));
  // And the event itself refused: the whole move goes with it.
  Sql("DROP TRIGGER refuse_recording ON applications");
  Sql("CREATE FUNCTION refuse_event() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " RAISE EXCEPTION 'no events today'; END $$");
  // The trigger sits on game_events_pending, where a change leaves its event within its own
  // transaction; a refusal there therefore undoes the move as well.
  Sql("CREATE TRIGGER refuse_event BEFORE INSERT ON game_events_pending FOR EACH ROW EXECUTE FUNCTION refuse_event()");
  EXPECT_THAT(Outcome(service().AddTeamAction(Guard(), team.ID, team.Password, "A1")), HasSubstr("no events today"));

  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
  EXPECT_THAT(Moves(team.ID), IsEmpty());
  EXPECT_THAT(Evidence(team.ID), IsEmpty());
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events WHERE game_id = " + G()), "1");
  // Still the number of the team's event: a failed move uses up none, so no gap can come from it.
  EXPECT_EQ(Sql("SELECT seq FROM game_event_counters WHERE game_id = " + G()), "1");
}

TEST_F(GameEventsTest, AMoveCancelledWhileWaitingForItsTeamWritesAndSendsNothing) {
  game_service::Team team = NewTeam(game_);
  ASSERT_THAT(listener_->Take(channel_, 1, 5s), SizeIs(1));
  // Another transaction holds the team's row: the move waits for it until its deadline or its
  // cancellation ends it.
  RawConn holder(db().ConnInfo());
  holder.Exec("BEGIN");
  // The row lock lasts until the ROLLBACK below, so both moves wait on it: the first runs into its
  // 500 ms deadline, the second is cancelled.
  holder.Exec("SELECT 1 FROM teams WHERE id = " + std::to_string(team.ID) + " FOR UPDATE");
  Context soon = Context().WithTimeout(500ms);
  EXPECT_THAT(service().AddTeamAction(soon, team.ID, team.Password, "A1"), FailsWith(ErrDeadlineExceeded));
  std::shared_ptr<CancelSource> cancel;
  Context cancellable = Guard().WithCancel(&cancel);
  std::thread canceller([&] {
    // Gives the move on the main thread time to reach the lock, so that the cancellation meets a
    // waiting statement. The source in cancel was set by WithCancel before this thread began.
    std::this_thread::sleep_for(300ms);
    cancel->Cancel();
  });
  EXPECT_THAT(service().AddTeamAction(cancellable, team.ID, team.Password, "B2"), FailsWith(ErrCanceled));
  canceller.join();
  holder.Exec("ROLLBACK");

  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
  EXPECT_THAT(Moves(team.ID), IsEmpty());
  EXPECT_THAT(Evidence(team.ID), IsEmpty());
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events WHERE game_id = " + G()), "1");
  // Nothing is waiting for a number either, so no later sweep can announce a move that was never
  // made.
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events_pending"), "0");
  ASSERT_THAT(service().AddTeamAction(Guard(), team.ID, team.Password, "A1"), IsOk());
  std::vector<std::string> heard = listener_->Take(channel_, 1, 5s);
  ASSERT_THAT(heard, SizeIs(1));
  // With the lock gone the same move succeeds and gets 2, right after the team's event: the two
  // abandoned attempts used no number.
  EXPECT_THAT(heard[0], HasSubstr(R"({"id":2,"kind":"move")"));
}

// ---- numbering after the commit ----------------------------------------------------------------

TEST_F(GameEventsTest, MovesCommitWhileTheirGamesCounterIsHeldAndAreNumberedAfter) {
  game_service::Team first = NewTeam(game_, "Первые");
  game_service::Team second = NewTeam(game_, "Вторые");
  ASSERT_THAT(listener_->Take(channel_, 2, 5s), SizeIs(2));
  // A numbering of another process, stalled: it holds the game's counter.
  RawConn holder(db().ConnInfo());
  holder.Exec("BEGIN");
  // Changes no value but locks the counter's row until the transaction ends. The row has to exist
  // for that, which the two team events heard above ensure.
  holder.Exec("UPDATE game_event_counters SET seq = seq WHERE game_id = " + G());
  // The moves commit at once all the same: none waits on the game's counter.
  const Context quick = Context().WithTimeout(3s);
  ASSERT_THAT(service().AddTeamAction(quick, first.ID, first.Password, "A1"), IsOk());
  ASSERT_THAT(service().AddTeamAction(quick, second.ID, second.Password, "B2"), IsOk());
  ASSERT_THAT(service().AddTeamAction(quick, first.ID, first.Password, "C3"), IsOk());
  ASSERT_THAT(service().DeleteLastTeamAction(quick, first.ID), IsOk());
  EXPECT_THAT(Moves(first.ID), ElementsAre("A1"));
  EXPECT_THAT(Moves(second.ID), ElementsAre("B2"));
  EXPECT_THAT(listener_->Drain(channel_), IsEmpty());
  // Three moves and one undo are committed and visible in Moves, yet still without a number.
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events_pending WHERE game_id = " + G()), "4");

  // Released, they are numbered on without a gap, in the order they were made, and heard so.
  holder.Exec("ROLLBACK");
  std::vector<std::string> heard = listener_->Take(channel_, 4, 5s);
  ASSERT_THAT(heard, SizeIs(4));
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"move", first.ID}, {"move", second.ID}, {"move", first.ID}, {"undo", first.ID}};
  for (std::size_t i = 0; i < heard.size(); ++i) {
    nlohmann::json e = nlohmann::json::parse(heard[i]);
    // The two teams took 1 and 2, so the four waiting events become 3, 4, 5 and 6.
    EXPECT_EQ(e["id"], 3 + static_cast<int>(i)) << heard[i];
    EXPECT_EQ(e["kind"], want[i].first) << heard[i];
    EXPECT_EQ(e["team"], want[i].second) << heard[i];
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events_pending"), "0");
  EXPECT_EQ(Sql("SELECT seq FROM game_event_counters WHERE game_id = " + G()), "6");
  EXPECT_EQ(Sql("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM game_events WHERE game_id = " + G()),
            "1,2,3,4,5,6");
}

TEST_F(GameEventsTest, EventsNobodyToldOfAreFoundByTheSweepAndFlushed) {
  game_service::Team team = NewTeam(game_);
  ASSERT_THAT(listener_->Take(channel_, 1, 5s), SizeIs(1));
  // Left by a process that stopped between its commit and the numbering.
  const std::string T = std::to_string(team.ID);
  // A waiting payload has no number yet: it starts with a comma and ends with the closing brace,
  // and numbering puts {"id":2 in front. Nobody calls Pending for this row, so the service's
  // numbering has to find it by itself.
  Sql("INSERT INTO game_events_pending (game_id, team_id, payload) VALUES (" + G() + ", " + T +
      R"(, ',"kind":"move","game":)" + G() + R"(,"team":)" + T + R"(,"action":1,"evidence":0}'))");
  EXPECT_THAT(listener_->Take(channel_, 1, 5s), ElementsAre(R"({"id":2,"kind":"move","game":)" + G() + R"(,"team":)" +
                                                            T + R"(,"action":1,"evidence":0})"));

  // Flush numbers what waits, of every game, before it returns; a numbering that stops numbers
  // what it was told of.
  const std::int64_t other = NewGame(std::stoll(Sql("SELECT scenario_id FROM games WHERE id = " + G())));
  // With a sweep of an hour this instance does nothing by its timer during the test; it acts on
  // Flush, Pending and Stop.
  game_service::EventNumbering quiet(pool(), {.sweep = std::chrono::hours(1)});
  // The order game_, other, game_ mixes the games: game_ goes on with 3 and 4, while other begins
  // at 1.
  for (std::int64_t g : {game_, other, game_}) {
    Sql("INSERT INTO game_events_pending (game_id, payload) VALUES (" + std::to_string(g) +
        R"(, ',"kind":"game_state","game":)" + std::to_string(g) + R"(,"status":"run"}'))");
  }
  ASSERT_THAT(quiet.Flush(Guard()), IsOk());
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events_pending"), "0");
  EXPECT_EQ(Sql("SELECT string_agg(game_id || ':' || seq, ',' ORDER BY game_id, seq) FROM game_events"),
            G() + ":1," + G() + ":2," + G() + ":3," + G() + ":4," + std::to_string(other) + ":1");
  Sql("INSERT INTO game_events_pending (game_id, payload) VALUES (" + G() + R"(, ',"kind":"x"}'))");
  quiet.Pending(game_);
  // Called directly after Pending, so the numbering may not have begun; the row must still be gone
  // when Stop returns, with 5 as its number.
  quiet.Stop();
  EXPECT_EQ(Sql("SELECT count(*) FROM game_events_pending"), "0");
  EXPECT_EQ(Sql("SELECT seq FROM game_event_counters WHERE game_id = " + G()), "5");
}

// ---- the payload builder -----------------------------------------------------------------------

TEST(GameEventTest, TextsAreEscapedAndOverlongOnesLeftOut) {
  // Exactly as long as the limit, and already left out: the member disappears with its key, is not
  // cut short, and the payload still closes properly.
  const std::string longCode(repos::GameEvent::kMaxTextMember, 'x');
  const struct {
    std::string text;
    std::string tail;
  } cases[] = {
      {"q1", R"(,"kind":"score","game":7,"team":8,"question":"q1"})"},
      {"\"\\\n", R"(,"kind":"score","game":7,"team":8,"question":"\"\\\n"})"},
      {"Вопрос", R"(,"kind":"score","game":7,"team":8,"question":"Вопрос"})"},
      {"\xff", R"(,"kind":"score","game":7,"team":8,"question":"�"})"},
      {longCode, R"(,"kind":"score","game":7,"team":8})"},
  };
  for (const auto& c : cases) {
    // Tail gives the form in which events wait for their number, with a leading comma and the
    // closing brace. The byte \xff is not valid UTF-8 and comes out as the replacement character,
    // while Cyrillic text passes unescaped.
    EXPECT_EQ(repos::GameEvent(repos::kEventScore, 7, 8).Add("question", c.text).Tail(), c.tail) << c.text;
  }
}

// ---- retention ---------------------------------------------------------------------------------

class GameEventsPruneTest : public GameEventsTest {
 protected:
  // Events of this game made "hours" ago, and a counter of a game that no longer exists.
  void Seed() {
    // With a retention of 24 hours, events 1 and 2 are too old and 3, at 23 hours, just stays;
    // with one hour only 4 stays.
    Sql("INSERT INTO game_events (game_id, seq, payload, created_at) VALUES"
        " (" +
        G() + ", 1, '{}', now() - interval '3 days'), (" + G() +
        ", 2, '{}', now() - interval '25 hours'),"
        " (" +
        G() + ", 3, '{}', now() - interval '23 hours'), (" + G() + ", 4, '{}', now())");
    Sql("INSERT INTO game_event_counters VALUES (" + G() + ", 4), (987654, 12)");
  }
  std::string Left() {
    // Both tables in one text, such as "3,4 / " and the game's id, so a single comparison covers
    // the events and the counters.
    return Sql("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM game_events") + " / " +
           Sql("SELECT string_agg(game_id::text, ',' ORDER BY game_id) FROM game_event_counters");
  }
};

TEST_F(GameEventsPruneTest, PruningRemovesOnlyWhatIsOlderThanTheRetentionAndCountersOfDeletedGames) {
  Seed();
  repos::GameEventsRepo events(pool());
  Result<repos::PrunedEvents> pruned = events.Prune(Guard(), 24h);
  ASSERT_THAT(pruned, IsOk());
  EXPECT_EQ(pruned->events, 2);
  EXPECT_EQ(pruned->counters, 1);
  EXPECT_EQ(Left(), "3,4 / " + G());
  // While another process prunes, this one leaves everything to it.
  RawConn other(db().ConnInfo());
  other.Exec("BEGIN");
  // A transaction-level advisory lock under the key Prune uses; it is held until the COMMIT below.
  other.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(repos::kPruneLockKey) + ")");
  // One hour would make event 3 removable, so the zero comes from the held lock and not from a
  // lack of work. Being locked out is a success, not an error.
  pruned = events.Prune(Guard(), 1h);
  ASSERT_THAT(pruned, IsOk());
  EXPECT_EQ(pruned->events, 0);
  EXPECT_EQ(Left(), "3,4 / " + G());
  other.Exec("COMMIT");
  ASSERT_THAT(events.Prune(Guard(), 1h), IsOk());
  EXPECT_EQ(Left(), "4 / " + G());

  // A backlog larger than one batch goes whole.
  Sql("INSERT INTO game_events (game_id, seq, payload, created_at) SELECT " + G() +
      ", s, '{}', now() - interval '2 days' FROM generate_series(100, 25099) s");
  // The series from 100 to 25099 adds 25,000 events two days old, and a single call must remove
  // and count them all.
  pruned = events.Prune(Guard(), 24h);
  ASSERT_THAT(pruned, IsOk());
  EXPECT_EQ(pruned->events, 25000);
  EXPECT_EQ(Left(), "4 / " + G());
}

TEST_F(GameEventsPruneTest, TheTimerPrunesEveryIntervalAndStopsAtOnce) {
  Seed();
  repos::GameEventsRepo events(pool());
  EventRetention retention(events, 24h, 50ms);
  retention.Start();
  // Looks for up to 200 times 20 ms, about 4 seconds, and leaves as soon as the pruning shows.
  // Running out is no failure here; the comparison below decides.
  for (int i = 0; i < 200 && Left() != "3,4 / " + G(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Left(), "3,4 / " + G());
  const auto start = std::chrono::steady_clock::now();
  retention.Stop();
  // A second Stop must return as well, without hanging or failing.
  retention.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A long interval does not hold the stop back either.
  EventRetention idle(events, 24h, 1h);
  idle.Start();
  const auto idleStart = std::chrono::steady_clock::now();
  // The next pruning could be an hour away, so returning within 5 seconds means that Stop ends the
  // wait instead of sitting it out.
  idle.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - idleStart, 5s);
}

}  // namespace
}  // namespace quillmoor::game_service::test
