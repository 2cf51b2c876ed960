// The stores of a team's play against the real schema: moves, evidence, answers and scores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repos/actions_repo/actions_repo.h"
#include "internal/repos/applications_repo/applications_repo.h"
#include "internal/repos/team_answers_repo/team_answers_repo.h"
#include "internal/repos/teams_repo/teams_repo.h"
#include "tests/integration/repos/repos_fixture.h"

namespace quillmoor::repos::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Checks the stores of moves, evidence, answers and scores, and the team read that carries a mark
// of its moves, by writing through a store and comparing what a store or raw SQL gives back. SetUp
// makes one game with two teams: a_ is the usual subject, and b_ is mostly the neighbour whose
// rows must neither leak in nor change. The three stores share the pool of the base fixture, while
// Sql runs outside it and so sees only what has been committed. Tests shift created_at by hand
// where order by time has to differ from order by id.
class PlayReposTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would go on to use a pool that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    game_ = MakeGameWithScenario();
    a_ = MakeTeam(game_, "a");
    b_ = MakeTeam(game_, "b");
    actions_ = std::make_unique<ActionsRepo>(pool());
    applications_ = std::make_unique<ApplicationsRepo>(pool());
    answers_ = std::make_unique<TeamAnswersRepo>(pool());
  }
  ActionsRepo& actions() { return *actions_; }
  ApplicationsRepo& applications() { return *applications_; }
  TeamAnswersRepo& answers() { return *answers_; }
  // A failed read is recorded as a test failure and then gives an empty list, so a test that
  // expects no codes still fails when the read itself went wrong.
  std::vector<std::string> Codes(std::int64_t team) {
    auto codes = actions().GetActionsByTeamID(Guard(), team);
    EXPECT_THAT(codes, IsOk());
    return codes.value_or(std::vector<std::string>{});
  }

  // Row ids filled in by SetUp; a_ is made before b_, which the tests that order by team id rely
  // on.
  std::int64_t game_ = 0, a_ = 0, b_ = 0;

 private:
  // gtest calls TearDown before it destroys the fixture object, so the pool is reset while these
  // stores still exist; nothing may be called on them after that.
  std::unique_ptr<ActionsRepo> actions_;
  std::unique_ptr<ApplicationsRepo> applications_;
  std::unique_ptr<TeamAnswersRepo> answers_;
};

// ---- moves ----

TEST_F(PlayReposTest, MovesAreStoredAsTypedAndReadOldestFirst) {
  EXPECT_THAT(Codes(a_), IsEmpty());
  // Each code would show a different kind of tampering: spaces and brackets a clean-up would
  // strip, a non-ASCII letter, an empty string that must not be refused, and a quote that would
  // break the statement if the code were pasted into it.
  const std::vector<std::string> typed = {" (A-1) ", "б2", "", "O'Brien; DROP TABLE actions"};
  for (const std::string& code : typed) {
    auto id = actions().AddAction(Guard(), a_, code);
    ASSERT_THAT(id, IsOk());
    EXPECT_GT(*id, 0);
  }
  ASSERT_THAT(actions().AddAction(Guard(), b_, "other"), IsOk());
  EXPECT_EQ(Codes(a_), typed);
  // Ordered by time, not by id.
  Sql("UPDATE actions SET created_at = '2001-01-01Z' WHERE code = 'б2'");
  // The second code now carries the oldest time but keeps its id, so a list ordered by id would
  // still show it second.
  EXPECT_THAT(Codes(a_), ElementsAre("б2", " (A-1) ", "", "O'Brien; DROP TABLE actions"));
}

TEST_F(PlayReposTest, DeleteLastActionRemovesExactlyTheNewest) {
  // Deleting from a team without moves is an error, not a quiet success, and both its text and its
  // identity are checked.
  auto none = actions().DeleteLastActionByTeamId(Guard(), a_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Ход не найден");
  EXPECT_THAT(none, FailsWith(ErrActionsNotFound));

  // Kept in insertion order, so ids[0] belongs to code "1" and ids[2] to code "3"; the delete
  // answers with the id of the row it removed.
  std::vector<std::int64_t> ids;
  for (std::string code : {"1", "2", "3"}) {
    Result<std::int64_t> id = actions().AddAction(Guard(), a_, code);
    ASSERT_THAT(id, IsOk());
    ids.push_back(*id);
  }
  ASSERT_THAT(actions().AddAction(Guard(), b_, "b1"), IsOk());
  EXPECT_THAT(actions().DeleteLastActionByTeamId(Guard(), a_), IsOkAndHolds(ids[2]));
  EXPECT_THAT(Codes(a_), ElementsAre("1", "2"));
  // The newest by time, even when an older id; on equal times the later insert.
  Sql("UPDATE actions SET created_at = '2030-01-01Z' WHERE code = '1'");
  // Codes "1" and "2" are left here, and "1" has the smaller id but the later time, so a delete by
  // highest id would wrongly take "2".
  EXPECT_THAT(actions().DeleteLastActionByTeamId(Guard(), a_), IsOkAndHolds(ids[0]));
  EXPECT_THAT(Codes(a_), ElementsAre("2"));
  ASSERT_THAT(actions().AddAction(Guard(), a_, "4"), IsOk());
  Sql("UPDATE actions SET created_at = '2001-01-01Z' WHERE team_id = " + std::to_string(a_));
  // Codes "2" and "4" now share one time, so the id decides: "4" was inserted later and goes, and
  // "2" stays.
  ASSERT_THAT(actions().DeleteLastActionByTeamId(Guard(), a_), IsOk());
  EXPECT_THAT(Codes(a_), ElementsAre("2"));
  // Team b's only move has survived three deletes and a bulk change of times made for team a.
  EXPECT_THAT(Codes(b_), ElementsAre("b1"));
}

TEST_F(PlayReposTest, MoveCountsForManyTeamsInOneQuery) {
  std::int64_t c = MakeTeam(game_, "c");
  for (int i = 0; i < 3; ++i) ASSERT_THAT(actions().AddAction(Guard(), a_, "x"), IsOk());
  ASSERT_THAT(actions().AddAction(Guard(), c, "x"), IsOk());
  // Two ids have nothing to count: b_ is a team without moves, and 987654 is no team at all. Both
  // are left out of the map instead of being given a zero, so a caller must read a missing key as
  // no moves.
  auto counts = actions().GetActionsCountByTeamIDs(Guard(), {a_, b_, c, 987654});
  ASSERT_THAT(counts, IsOk());
  EXPECT_THAT(*counts, UnorderedElementsAre(Pair(a_, 3), Pair(c, 1)));
  // An empty list of teams is a valid request with an empty answer, not an error.
  auto empty = actions().GetActionsCountByTeamIDs(Guard(), {});
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(PlayReposTest, AMoveStoredWithItsMarkGivesTheMarkBeforeAndAfterIt) {
  // Each case: the moves already stored (code, created_at), then the new code; the move answers
  // the team's mark as it was before it, and a read of the mark in the same transaction the one
  // after it.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> before;
    std::string code;
  };
  const Case cases[] = {
      {"first move", {}, "K1"},
      {"after earlier moves", {{"A", "2001-01-01Z"}, {"B", "2002-01-01Z"}}, "C"},
      {"an earlier move timed later comes last", {{"A", "2001-01-01Z"}, {"late", "2999-01-01Z"}}, "B"},
      {"as typed, repeated", {{" x ", "2001-01-01Z"}}, " x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty table, since the counts and newest ids below are worked out
    // from c.before alone.
    Sql("DELETE FROM actions");
    for (const auto& [code, at] : c.before) {
      // Written by hand because the case dictates created_at, which AddAction takes no argument
      // for.
      Sql("INSERT INTO actions (code, team_id, created_at) VALUES ('" + code + "', " + std::to_string(a_) + ", '" + at +
          "')");
    }
    // This row has the highest id in the table when the marked move is added, so a mark that
    // forgot to filter by team would show it. In "first move" team a's earlier mark must still be
    // 0 and 0 although the table is not empty.
    ASSERT_THAT(actions().AddAction(Guard(), b_, "other team"), IsOk());
    const std::string team = std::to_string(a_);
    // Works out the newest move independently of the store, by time and then by id, with 0 for a
    // team without moves to match the LastID of an empty mark.
    auto newest = [&] {
      return Sql("SELECT coalesce((SELECT id FROM actions WHERE team_id = " + team +
                 " ORDER BY created_at DESC, id DESC LIMIT 1), 0)");
    };
    // Has to be read before the transaction below, which may change which move is the newest.
    const std::string before = newest();
    // Declared outside the transaction's lambda so that the values can be checked after the
    // commit, when Sql can see the new row too.
    Result<AddedAction> added;
    Result<MovesMark> mark;
    Result<TeamInGame> in_game;  // the same mark, read with the team and its game
    ASSERT_THAT(pool().InTx(Guard(),
                            [&](pg::Tx& tx) -> Result<void> {
                              // A store built on the transaction instead of the pool: its reads
                              // see the row just added, which no other connection can see until
                              // the commit.
                              ActionsRepo in_tx(tx);
                              added = in_tx.AddActionMarked(Guard(), a_, c.code);
                              // Returning the error from the lambda makes InTx fail with it, so
                              // the assertion reports the real cause and the results below are not
                              // read empty.
                              if (!added) return Fail(added.error());
                              mark = in_tx.GetMovesMark(Guard(), a_);
                              if (!mark) return Fail(mark.error());
                              in_game = TeamsRepo(tx).GetTeamInGame(Guard(), a_, /*with_mark=*/true);
                              return in_game ? Result<void>() : Fail(in_game.error());
                            }),
                IsOk());
    EXPECT_EQ(in_game->mark, *mark);
    // Ids grow with each insert, so the highest id of team a belongs to the move just added, even
    // when another row has a later time.
    EXPECT_EQ(std::to_string(added->ID), Sql("SELECT max(id) FROM actions WHERE team_id = " + team));
    EXPECT_EQ(std::to_string(added->Before.LastID), before);
    // With A and B stored before C, the mark before the move counts 2 and the mark after it counts
    // 3.
    EXPECT_EQ(added->Before.Count, static_cast<std::int64_t>(c.before.size()));
    // A row stamped later than now stays the newest.
    const bool late = c.name.find("later") != std::string::npos;
    // The flag is taken from the word "later" in the case's name, so renaming that case changes
    // what is expected here. In that case the row of 2999 stays the newest: Newest is false and
    // the mark's LastID does not move, while the count still rises from 2 to 3.
    EXPECT_EQ(added->Newest, !late);
    EXPECT_EQ(std::to_string(mark->LastID), newest());
    EXPECT_EQ(mark->LastID == added->ID, !late);
    EXPECT_EQ(mark->Count, static_cast<std::int64_t>(c.before.size()) + 1);
    // Codes are read oldest first, so the last one is the newest by time, which need not be the
    // one just stored.
    EXPECT_EQ(Codes(a_).back(), late ? "late" : c.code) << "stored";
  }
  // A team without moves: no newest, none counted.
  EXPECT_EQ(actions().GetMovesMark(Guard(), 987654).value_or(MovesMark{1, 1}), (MovesMark{0, 0}));
  auto refused = actions().AddActionMarked(Guard(), 987654, "x");
  ASSERT_FALSE(refused);
  // 23503 is PostgreSQL's foreign_key_violation, so the refusal comes from the schema and its
  // SQLSTATE can still be read from the store's error.
  EXPECT_EQ(pg::SqlState(refused.error()), "23503") << refused.error().Text();
}

TEST_F(PlayReposTest, ATeamIsReadWithItsGameInOneStatement) {
  TeamsRepo teams(pool());
  GamesRepo games(pool());
  ASSERT_THAT(actions().AddAction(Guard(), a_, "A1"), IsOk());
  ASSERT_THAT(actions().AddAction(Guard(), a_, "B2"), IsOk());
  // The team and the game are also read through their own stores, and the joined read is compared
  // with them field by field.
  Result<Team> team = teams.GetTeamByID(Guard(), a_);
  Result<Game> game = games.GetGameByID(Guard(), game_);
  ASSERT_THAT(team, IsOk());
  ASSERT_THAT(game, IsOk());
  for (bool with_mark : {false, true}) {
    SCOPED_TRACE(with_mark ? "with the mark" : "without");
    Result<TeamInGame> in = teams.GetTeamInGame(Guard(), a_, with_mark);
    ASSERT_THAT(in, IsOk());
    EXPECT_EQ(in->team.ID, a_);
    EXPECT_EQ(in->team.Name, team->Name);
    EXPECT_EQ(in->team.Password, team->Password);
    EXPECT_EQ(in->team.Status, team->Status);
    EXPECT_EQ(in->team.GameId, game_);
    ASSERT_TRUE(in->game.has_value());
    EXPECT_EQ(in->game->ID, game_);
    EXPECT_EQ(in->game->Name, game->Name);
    EXPECT_EQ(in->game->Description, game->Description);
    EXPECT_EQ(in->game->Status, game->Status);
    EXPECT_EQ(in->game->StartAt, game->StartAt);
    EXPECT_EQ(in->game->ScenarioId, game->ScenarioId);
    EXPECT_EQ(in->game->StartedAt, game->StartedAt);
    EXPECT_EQ(in->game->ScenarioVersion, game->ScenarioVersion);
    // The fixture's INSERT names no scenario version, so the value comes from the database;
    // without this line two missing versions would compare equal above.
    EXPECT_TRUE(in->game->ScenarioVersion.has_value());
    // Without the mark the read must give zeros, not the team's real count of 2, so a caller
    // cannot take those zeros to mean that there are no moves.
    const MovesMark want = with_mark ? actions().GetMovesMark(Guard(), a_).value_or(MovesMark{}) : MovesMark{0, 0};
    EXPECT_EQ(in->mark, want);
    // The wanted mark falls back to a default if its own read fails, so the count is also tied to
    // the two moves stored at the top, A1 and B2.
    if (with_mark) {
      EXPECT_EQ(in->mark.Count, 2);
    }
    // An unknown team is an error with or without the mark, unlike a missing game, which only
    // leaves the game empty.
    EXPECT_THAT(teams.GetTeamInGame(Guard(), 987654, with_mark), FailsWith(ErrTeamNotFound));
  }
  // A team of no moves: no newest, none counted.
  EXPECT_EQ(teams.GetTeamInGame(Guard(), b_, true).value_or(TeamInGame{}).mark, (MovesMark{0, 0}));
  // A team whose game is gone (by hand: the schema deletes a game's teams with it): the team alone.
  Sql("ALTER TABLE teams DROP CONSTRAINT teams_game_id_fkey");
  // The constraint has to be dropped first, or this delete would take the teams along and leave
  // nothing to read.
  Sql("DELETE FROM games WHERE id = " + std::to_string(game_));
  Result<TeamInGame> orphan = teams.GetTeamInGame(Guard(), a_, true);
  ASSERT_THAT(orphan, IsOk());
  EXPECT_EQ(orphan->team.Name, team->Name);
  EXPECT_FALSE(orphan->game.has_value());
  // The mark belongs to the team, so its two moves are still counted with the game gone.
  EXPECT_EQ(orphan->mark.Count, 2);
}

// The steps change the table by raw SQL and not through the store, so move_count has to be kept
// right by the database itself.
TEST_F(PlayReposTest, EveryTeamsMoveCountFollowsItsMovesWhateverChangesThem) {
  const std::string a = std::to_string(a_), b = std::to_string(b_);
  // Puts the stored count beside a real count for each team, ordered by team id. A result of
  // "4/4,6/6" means that a has 4 moves and b has 6, and that both stored counts agree.
  auto counts = [&] {
    return Sql(
        "SELECT string_agg(t.move_count || '/' || (SELECT count(*) FROM actions WHERE team_id = t.id), ','"
        " ORDER BY t.id) FROM teams t");
  };
  // The steps build on each other and cannot be reordered. After one move for a, the nine rows
  // send 3, 6 and 9 to a and the rest to b, giving 4 and 6; one delete leaves b with 5; handing
  // over two gives 6 and 3.
  const struct {
    std::string name;
    std::string sql;
    std::string want;  // move_count/count(*) of a, then b
  } steps[] = {
      {"one move", "INSERT INTO actions (code, team_id) VALUES ('A1', " + a + ")", "1/1,0/0"},
      {"many rows for both teams at once",
       "INSERT INTO actions (code, team_id) SELECT 'X' || g, CASE WHEN g % 3 = 0 THEN " + a + " ELSE " + b +
           " END FROM generate_series(1, 9) g",
       "4/4,6/6"},
      {"a delete in the middle",
       "DELETE FROM actions WHERE id = (SELECT min(id) FROM actions WHERE team_id = " + b + ")", "4/4,5/5"},
      {"moves handed from one team to the other",
       "UPDATE actions SET team_id = " + a + " WHERE id IN (SELECT id FROM actions WHERE team_id = " + b +
           " ORDER BY id LIMIT 2)",
       "6/6,3/3"},
      {"a code edited", "UPDATE actions SET code = 'Y' WHERE team_id = " + a, "6/6,3/3"},
      {"a delete of nothing", "DELETE FROM actions WHERE id < 0", "6/6,3/3"},
      {"truncate", "TRUNCATE actions", "0/0,0/0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Sql(step.sql);
    EXPECT_EQ(counts(), step.want);
  }
  // A move stored by the store counts, and its mark says how many came before it.
  Result<AddedAction> added = actions().AddActionMarked(Guard(), a_, "Z");
  ASSERT_THAT(added, IsOk());
  // The table was truncated by the last step, so this move is the first again and nothing may be
  // counted before it.
  EXPECT_EQ(added->Before.Count, 0);
  EXPECT_EQ(counts(), "1/1,0/0");
  EXPECT_EQ(actions().GetMovesMark(Guard(), a_).value_or(MovesMark{}), (MovesMark{added->ID, 1}));
}

TEST_F(PlayReposTest, AMoveOfATeamThatDoesNotExistIsRefused) {
  auto r = actions().AddAction(Guard(), 987654, "x");
  ASSERT_FALSE(r);
  // The plain insert is refused by the same foreign key as the marked one.
  EXPECT_EQ(pg::SqlState(r.error()), "23503") << r.error().Text();
}

// ---- evidence ----

TEST_F(PlayReposTest, EvidenceIsGroupedByTeamAndFilteredByState) {
  struct Row {
    std::int64_t team;
    std::string name, image, type;
  };
  // Both teams hold an item of the same name, which would show up twice or under the wrong team if
  // the grouping failed, and the last row has neither image nor type.
  const Row rows[] = {
      {a_, "Письмо", "letter.png", "image"},
      {a_, "Запись", "call.mp3", "audio"},
      {b_, "Письмо", "letter.png", "image"},
      {b_, "Отчёт", "", ""},
  };
  for (const Row& r : rows)
    ASSERT_THAT(applications().AddApplication(Guard(), r.team, r.name, r.image, r.type), IsOk());
  // DISTINCT leaves a single word only if all four rows share it: new evidence starts as "need".
  EXPECT_EQ(Sql("SELECT string_agg(DISTINCT status, ',') FROM applications"), "need");
  ASSERT_THAT(applications().UpdateApplicationStatus(Guard(), b_, "Отчёт", "done"), IsOk());

  auto need = applications().GetApplicationsByTeamIDsAndState(Guard(), {a_, b_, 987654}, "need");
  ASSERT_THAT(need, IsOk());
  // The unknown team gets no entry, so only the two teams with matching rows are counted.
  ASSERT_EQ(need->size(), 2u);
  std::vector<std::string> a_items;
  for (const Application& x : need->at(a_)) {
    EXPECT_EQ(x.TeamId, a_);
    a_items.push_back(x.Name + "|" + x.Image + "|" + x.FileType);
  }
  // No order is promised within a team, so the items are compared as a set.
  EXPECT_THAT(a_items, UnorderedElementsAre("Письмо|letter.png|image", "Запись|call.mp3|audio"));
  ASSERT_EQ(need->at(b_).size(), 1u);
  EXPECT_EQ(need->at(b_)[0].Name, "Письмо");

  auto done = applications().GetApplicationsByTeamIDsAndState(Guard(), {a_, b_}, "done");
  ASSERT_THAT(done, IsOk());
  // Team a has nothing handed over and is therefore missing from the map, not present with an
  // empty list.
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(done->at(b_)[0].Name, "Отчёт");
  EXPECT_EQ(done->at(b_)[0].FileType, "");

  auto empty = applications().GetApplicationsByTeamIDsAndState(Guard(), {}, "need");
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(PlayReposTest, HandingOverChangesEveryRowOfThatNameAndTeamOnly) {
  std::vector<std::int64_t> ids;
  // Two rows of one name in one team, one that differs only in case, and one of the same name in
  // the other team: just the first two may change.
  for (auto [team, name] : {std::pair{a_, "clue"}, {a_, "clue"}, {a_, "Clue"}, {b_, "clue"}}) {
    Result<std::int64_t> id = applications().AddApplication(Guard(), team, name, "", "");
    ASSERT_THAT(id, IsOk());
    ids.push_back(*id);
  }
  EXPECT_THAT(applications().UpdateApplicationStatus(Guard(), a_, "clue", "done"),
              IsOkAndHolds(UnorderedElementsAre(ids[0], ids[1])));
  // Joins team, name and status of every row in id order. For teams 1 and 2 the text would be
  // "1cluedone,1cluedone,1Clueneed,2clueneed".
  EXPECT_EQ(Sql("SELECT string_agg(team_id || name || status, ',' ORDER BY id) FROM applications"),
            std::to_string(a_) + "cluedone," + std::to_string(a_) + "cluedone," + std::to_string(a_) + "Clueneed," +
                std::to_string(b_) + "clueneed");
  auto missing = applications().UpdateApplicationStatus(Guard(), a_, "nothing", "done");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Улика не найдена");
  EXPECT_THAT(missing, FailsWith(ErrApplicationNotFound));
}

TEST_F(PlayReposTest, DeletingEvidenceRemovesOnlyTheNewestRowOfThatName) {
  std::vector<std::int64_t> ids;
  // The image serves as a label that tells three rows of the same name apart.
  for (std::string image : {"1", "2", "3"}) {
    auto id = applications().AddApplication(Guard(), a_, "clue", image, "");
    ASSERT_THAT(id, IsOk());
    ids.push_back(*id);
  }
  ASSERT_THAT(applications().AddApplication(Guard(), b_, "clue", "b", ""), IsOk());
  // All three of team a's rows become "done" first, to show that the delete does not look at the
  // status.
  ASSERT_THAT(applications().UpdateApplicationStatus(Guard(), a_, "clue", "done"), IsOk());
  auto remaining = [&] {
    return Sql("SELECT string_agg(image, ',' ORDER BY id) FROM applications WHERE team_id = " + std::to_string(a_));
  };
  ASSERT_THAT(applications().DeleteApplicationByTeamIdAndName(Guard(), a_, "clue"), IsOk()) << "whatever its status";
  EXPECT_EQ(remaining(), "1,2");
  // Newest by time; on equal times the later insert.
  Sql("UPDATE applications SET created_at = '2030-01-01Z' WHERE id = " + std::to_string(ids[0]));
  ASSERT_THAT(applications().DeleteApplicationByTeamIdAndName(Guard(), a_, "clue"), IsOk());
  // Image "1" was the oldest id of the two left but had been given the later time, so it went and
  // "2" remains.
  EXPECT_EQ(remaining(), "2");
  ASSERT_THAT(applications().DeleteApplicationByTeamIdAndName(Guard(), a_, "clue"), IsOk());
  // string_agg over no rows is NULL, which Sql returns as empty text.
  EXPECT_EQ(remaining(), "");
  auto none = applications().DeleteApplicationByTeamIdAndName(Guard(), a_, "clue");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Улика не найдена");
  EXPECT_EQ(Sql("SELECT image FROM applications WHERE team_id = " + std::to_string(b_)), "b");
}

// ---- answers and scores ----

std::string Show(const Result<std::vector<TeamAnswer>>& list) {
  // An error turns into text that no expected list equals, so the comparison fails and shows the
  // cause.
  if (!list) return "error: " + list.error().Text();
  std::string out;
  // One entry reads as team, question, text and score, for example "7 q1=/5" for a score without
  // an answer. A missing score is "-", which keeps it apart from a score of 0.
  for (const TeamAnswer& a : *list) {
    if (!out.empty()) out += "; ";
    out += std::to_string(a.TeamId) + " " + a.QuestionCode + "=" + a.Text + "/" +
           (a.Score ? std::to_string(*a.Score) : std::string("-"));
  }
  return out;
}

TEST_F(PlayReposTest, AnswersAndScoresKeepEachOther) {
  const std::string a = std::to_string(a_);
  struct Step {
    std::string name;
    std::function<Result<void>()> run;
    std::string after;
  };
  // Each step starts from the rows the previous one left, so the order matters. Answers and scores
  // share a row that either side may create: a score of 5 given first is still there once the
  // answer arrives.
  const Step steps[] = {
      {"score an unanswered question", [&] { return answers().SetAnswerScore(Guard(), a_, "q1", 5); }, a + " q1=/5"},
      {"answer it",
       [&] {
         return answers().UpsertAnswers(Guard(), a_, {{0, "q1", "Дворецкий", {}}});
       },
       a + " q1=Дворецкий/5"},
      {"answer again, and a second question",
       [&] {
         // The 9 sent along with q1 is not stored, and the score stays 5: an upsert writes the
         // text and leaves scores to SetAnswerScore. q0 is added later but listed first, because
         // the list is ordered by question.
         return answers().UpsertAnswers(Guard(), a_, {{0, "q1", "Садовник", 9}, {0, "q0", "", {}}});
       },
       a + " q0=/-; " + a + " q1=Садовник/5"},
      {"clear the score", [&] { return answers().SetAnswerScore(Guard(), a_, "q1", std::nullopt); },
       a + " q0=/-; " + a + " q1=Садовник/-"},
      {"score zero", [&] { return answers().SetAnswerScore(Guard(), a_, "q0", 0); },
       a + " q0=/0; " + a + " q1=Садовник/-"},
      {"the same code twice in one call",
       [&] {
         // The later entry of one call wins, and the score of 0 set in the step before is kept.
         return answers().UpsertAnswers(Guard(), a_, {{0, "q0", "first", {}}, {0, "q0", "second", {}}});
       },
       a + " q0=second/0; " + a + " q1=Садовник/-"},
      {"nothing to store", [&] { return answers().UpsertAnswers(Guard(), a_, {}); },
       a + " q0=second/0; " + a + " q1=Садовник/-"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Dating every row back before each step lets the check after the loop see whether the last
    // step, an empty call, wrote anything: both rows must still be from 2001.
    Sql("UPDATE team_answers SET updated_at = '2001-01-01Z'");
    Result<void> r = s.run();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(Show(answers().GetAnswersByTeamID(Guard(), a_)), s.after);
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM team_answers WHERE updated_at < '2024-01-01Z'"), "2")
      << "an empty call touches no row";
}

TEST_F(PlayReposTest, AnUpsertThatFailsMidwayKeepsTheAnswersBeforeIt) {
  // The middle text is not valid UTF-8, so the database refuses it after q1 has been stored. The
  // call is not all or nothing: a caller that gets an error must expect the earlier answers to be
  // there.
  auto r = answers().UpsertAnswers(Guard(), a_,
                                   {{0, "q1", "kept", {}}, {0, "q2", "\xff not UTF-8", {}}, {0, "q3", "never", {}}});
  ASSERT_FALSE(r);
  // 22021 is PostgreSQL's character_not_in_repertoire.
  EXPECT_EQ(pg::SqlState(r.error()), "22021") << r.error().Text();
  EXPECT_EQ(Show(answers().GetAnswersByTeamID(Guard(), a_)), std::to_string(a_) + " q1=kept/-");
}

TEST_F(PlayReposTest, TheAnswerSheetOfAGameIsByTeamThenQuestion) {
  // A team of a second game with an answer to the same question code, which the first game's sheet
  // must leave out.
  std::int64_t elsewhere = MakeTeam(MakeGameWithScenario(), "x");
  // Team b is written before team a, and q2 before q1, so the order of insertion is not the order
  // expected.
  ASSERT_THAT(answers().UpsertAnswers(Guard(), b_, {{0, "q2", "b2", {}}, {0, "q1", "b1", {}}}), IsOk());
  ASSERT_THAT(answers().UpsertAnswers(Guard(), a_, {{0, "q2", "a2", {}}}), IsOk());
  ASSERT_THAT(answers().SetAnswerScore(Guard(), a_, "q1", 3), IsOk());
  ASSERT_THAT(answers().UpsertAnswers(Guard(), elsewhere, {{0, "q1", "x", {}}}), IsOk());
  const std::string a = std::to_string(a_), b = std::to_string(b_);
  // Team a's q1 appears with a score and an empty text: a row made by scoring alone belongs on the
  // sheet too.
  EXPECT_EQ(Show(answers().GetAnswersByGameID(Guard(), game_)),
            a + " q1=/3; " + a + " q2=a2/-; " + b + " q1=b1/-; " + b + " q2=b2/-");
  // An unknown game or team gives an empty list; an error would show as text starting with
  // "error:".
  EXPECT_EQ(Show(answers().GetAnswersByGameID(Guard(), 987654)), "");
  EXPECT_EQ(Show(answers().GetAnswersByTeamID(Guard(), 987654)), "");
}

}  // namespace
}  // namespace quillmoor::repos::test
