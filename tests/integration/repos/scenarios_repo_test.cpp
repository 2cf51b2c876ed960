// The scenario store against the real schema: a new draft, updates, the publication rule with
// the first publication time, soft deletion, lists, an author who is gone, and story edits
// serialised by the row lock.
#include "internal/repos/scenarios_repo/scenarios_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/repos/users_repo/users_repo.h"
#include "tests/integration/repos/repos_fixture.h"

namespace quillmoor::repos::test {
namespace {

// Bounds wide enough for every list of these tests.
constexpr ListBounds kWide{.Rows = 1000, .DescriptionChars = 1000};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the scenario store by writing through it and reading the row back, mostly with Add to
// make a draft and Get to fetch it whole. Timestamps are tested by first moving them years into
// the past: a value after 2024 then proves that a write stamped the row, and an unchanged one
// proves that it did not. Most tests use the one author made in SetUp and the fixture's pool. The
// test of overlapping edits opens a wider pool of its own, because its threads need connections at
// the same time.
class ScenariosRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // The base SetUp may have stopped early without a pool, and returning there does not end this
    // function.
    if (IsSkipped() || HasFatalFailure()) return;
    author_ = MakeUser("ann");
    repo_ = std::make_unique<ScenariosRepo>(pool());
  }
  ScenariosRepo& scenarios() { return *repo_; }
  // A failed read is recorded and a default scenario returned, so the test goes on to its own
  // checks. Soft-deleted rows are found as well.
  Scenario Get(std::int64_t id) {
    Result<Scenario> s = scenarios().GetScenarioByID(Guard(), id);
    EXPECT_THAT(s, IsOk());
    return s.value_or(Scenario{});
  }
  // Gives 0 after recording a failure, so the calls that follow run with an id that finds nothing
  // instead of stopping the test.
  std::int64_t Add(const std::string& name) {
    Result<std::int64_t> id = scenarios().AddScenario(Guard(), name, author_);
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }
  // Keeps the order of the list, since callers check the order as well as the content.
  static std::vector<std::string> Names(const Result<std::vector<Scenario>>& list) {
    EXPECT_THAT(list, IsOk());
    std::vector<std::string> out;
    if (list) {
      for (const Scenario& s : *list) out.push_back(s.Name);
    }
    return out;
  }
  // Adds Z so that the time is read as UTC whatever the session's time zone; "2001-01-01" then
  // equals At("2001-01-01 00:00:00"). The column name and date are pasted into the statement as
  // they are, so only literals of the tests belong here.
  void Backdate(std::int64_t id, std::string_view column, std::string_view when) {
    Sql("UPDATE scenarios SET " + std::string(column) + " = '" + std::string(when) +
        "Z' WHERE id = " + std::to_string(id));
  }

  std::int64_t author_ = 0;

 private:
  std::unique_ptr<ScenariosRepo> repo_;
};

TEST_F(ScenariosRepoTest, ANewScenarioIsAnEmptyDraftOfItsAuthor) {
  std::int64_t id = Add("Тайна «Северного» экспресса");
  Scenario s = Get(id);
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ(s.Name, "Тайна «Северного» экспресса");
  // A new row has no description or image at all, which is different from the empty texts an
  // update can store.
  EXPECT_EQ(s.Description, std::nullopt);
  EXPECT_EQ(s.Image, std::nullopt);
  EXPECT_EQ(s.Scenario, "{}");
  ASSERT_TRUE(s.Author);
  EXPECT_EQ(s.Author->ID, author_);
  EXPECT_EQ(s.Author->Username, "ann");
  EXPECT_EQ(s.Status, "draft");
  EXPECT_FALSE(s.IsDeleted);
  EXPECT_EQ(s.PublishedAt, std::nullopt);
  // Both times are set by the one insert, so they are exactly equal.
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  // A loose lower bound instead of a comparison with the local clock, which need not agree with
  // the database's.
  EXPECT_GT(s.CreatedAt, At("2024-01-01 00:00:00"));
  EXPECT_EQ(scenarios().GetStoryByScenarioID(Guard(), id).value_or(""), "{}");
}

TEST_F(ScenariosRepoTest, UpdateStoresEmptyTextsAsEmptyAndTouchesUpdatedAt) {
  std::int64_t id = Add("old");
  Backdate(id, "updated_at", "2001-01-01");
  ASSERT_THAT(scenarios().UpdateScenarioByID(Guard(), id, "new", "", ""), IsOk());
  Scenario s = Get(id);
  EXPECT_EQ(s.Name, "new");
  // Empty text is stored as given and not turned into NULL, so it reads back as a present but
  // empty value.
  EXPECT_EQ(s.Description, std::optional<std::string>(""));
  EXPECT_EQ(s.Image, std::optional<std::string>(""));
  EXPECT_GT(s.UpdatedAt, At("2024-01-01 00:00:00"));
  ASSERT_THAT(scenarios().UpdateScenarioByID(Guard(), id, "new", "about", "cover.png"), IsOk());
  EXPECT_EQ(Get(id).Description, std::optional<std::string>("about"));
  EXPECT_EQ(Get(id).Image, std::optional<std::string>("cover.png"));
}

TEST_F(ScenariosRepoTest, UnknownIdsAreScenarioNotFoundForReadsAndPlainUpdates) {
  // The calls run while the array is built, and each result is reduced to its text, or to "ok" on
  // success, so results of different types fit in one table.
  const std::pair<std::string, std::string> cases[] = {
      {"GetScenarioByID", Outcome(scenarios().GetScenarioByID(Guard(), 987654))},
      {"GetStoryByScenarioID", Outcome(scenarios().GetStoryByScenarioID(Guard(), 987654))},
      {"GetVersionedStoryByID", Outcome(scenarios().GetVersionedStoryByID(Guard(), 987654))},
      {"UpdateScenarioByID", Outcome(scenarios().UpdateScenarioByID(Guard(), 987654, "n", "d", "i"))},
      {"UpdateStoryByScenarioID", Outcome(scenarios().UpdateStoryByScenarioID(Guard(), 987654, "{}"))},
      {"EditStoryByScenarioID",
       Outcome(scenarios().EditStoryByScenarioID(Guard(), 987654,
                                                 [](const std::string&) -> Result<std::string> {
                                                   // The edit function must run only on a story that
                                                   // was really read; without a row the call has to
                                                   // fail before reaching it.
                                                   ADD_FAILURE() << "edit called without a row";
                                                   return "{}";
                                                 }))},
  };
  for (const auto& [name, outcome] : cases) EXPECT_EQ(outcome, "Сценарий не найден") << name;
  EXPECT_THAT(scenarios().GetScenarioByID(Guard(), 987654), FailsWith(ErrScenarioNotFound));
  // The two guarded writes report "nothing changed" instead.
  EXPECT_EQ(scenarios().UpdateScenarioStatusByID(Guard(), 987654, "public", true).value_or(true), false);
  // The fallback is the opposite of the expected value, so a call that fails with an error fails
  // the check too and cannot pass as "nothing changed".
  EXPECT_EQ(scenarios().DeleteScenarioByID(Guard(), 987654, true).value_or(true), false);
}

TEST_F(ScenariosRepoTest, ThePublicationRuleAndTheFirstPublicationTime) {
  std::int64_t id = Add("s");
  // allow is the caller's right to change a public row, and changed is the answer the call must
  // give.
  struct Step {
    std::string status;
    bool allow;
    bool changed;
    std::string status_after;
  };
  // All steps act on one row in turn. Publishing a draft needs no right (steps 1 and 5), while any
  // write to a public row does, even public to public: step 3 is refused and step 6 counts as a
  // change.
  const Step steps[] = {
      {"public", false, true, "public"},
      // A public row stays public unless the caller may withdraw it.
      {"draft", false, false, "public"},
      {"public", false, false, "public"},
      {"draft", true, true, "draft"},
      {"public", false, true, "public"},
      {"public", true, true, "public"},
  };
  std::optional<Timestamp> first;
  int n = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    // Repeated before each step, because a step that changes the row stamps it anew and would hide
    // whether the next one did.
    Backdate(id, "updated_at", "2001-01-01");
    Result<bool> changed = scenarios().UpdateScenarioStatusByID(Guard(), id, st.status, st.allow);
    // A refused change is still a successful call; the refusal is the false inside it.
    ASSERT_THAT(changed, IsOk());
    EXPECT_EQ(*changed, st.changed);
    Scenario s = Get(id);
    EXPECT_EQ(s.Status, st.status_after);
    EXPECT_EQ(s.UpdatedAt > At("2024-01-01 00:00:00"), st.changed) << "updated_at moves only on a change";
    // Holds after step 4 as well: going back to draft does not clear the publication time.
    ASSERT_TRUE(s.PublishedAt);
    // Only the first step goes this way. It moves the stamp to 2002, so that publishing again in
    // step 5 would be noticed if it wrote a new time.
    if (!first) {
      // Pinned far in the past, so that any later stamp would show.
      Backdate(id, "published_at", "2002-02-02");
      first = At("2002-02-02 00:00:00");
    } else {
      EXPECT_EQ(*s.PublishedAt, *first) << "published_at is written on the first publication only";
    }
  }
}

TEST_F(ScenariosRepoTest, SoftDeletedRowsLeaveTheListsButStayReadableByID) {
  std::int64_t draft = Add("draft");
  std::int64_t pub = Add("public");
  ASSERT_THAT(scenarios().UpdateScenarioStatusByID(Guard(), pub, "public", false), IsOkAndHolds(true));
  // Set before the delete, so that the check below can tell that deleting did not stamp the row.
  Backdate(draft, "updated_at", "2001-01-01");

  // The fallback is false here and true on the next line, always the value that would fail the
  // check, so an error cannot pass for the expected answer.
  EXPECT_EQ(scenarios().DeleteScenarioByID(Guard(), draft, false).value_or(false), true);
  EXPECT_EQ(scenarios().DeleteScenarioByID(Guard(), pub, false).value_or(true), false) << "public needs the right";
  EXPECT_FALSE(Get(pub).IsDeleted);
  // The author's list loses the deleted draft, while the public row stays because its delete was
  // refused.
  EXPECT_THAT(Names(scenarios().GetScenariosByAuthorID(Guard(), author_, kWide)), ElementsAre("public"));
  EXPECT_THAT(Names(scenarios().GetScenariosByStatus(Guard(), "draft", kWide)), IsEmpty());

  Scenario gone = Get(draft);
  EXPECT_TRUE(gone.IsDeleted);
  EXPECT_EQ(gone.Name, "draft");
  EXPECT_EQ(gone.UpdatedAt, At("2001-01-01 00:00:00")) << "soft deletion changes no other column";
  EXPECT_EQ(scenarios().GetStoryByScenarioID(Guard(), draft).value_or(""), "{}");

  // The same call as the refused one above, now with the right to remove a public row.
  EXPECT_EQ(scenarios().DeleteScenarioByID(Guard(), pub, true).value_or(false), true);
  EXPECT_THAT(Names(scenarios().GetScenariosByStatus(Guard(), "public", kWide)), IsEmpty());
  EXPECT_TRUE(Get(pub).IsDeleted);
}

TEST_F(ScenariosRepoTest, ListsAreNewestFirstAndFilteredByAuthorOrStatus) {
  std::int64_t bob = MakeUser("bob");
  // The creation dates are not in the order of insertion: ann-mid is stored after ann-new but
  // dated a year earlier, so a list ordered by id would come out differently.
  const struct {
    std::string name;
    std::int64_t author;
    std::string created;
    bool publish;
  } rows[] = {
      {"ann-old", author_, "2020-01-01", true},
      {"ann-new", author_, "2022-01-01", false},
      {"ann-mid", author_, "2021-01-01", true},
      {"bob", bob, "2023-01-01", true},
  };
  for (const auto& r : rows) {
    // Calls the store directly because Add always uses ann as the author.
    auto id = scenarios().AddScenario(Guard(), r.name, r.author);
    ASSERT_THAT(id, IsOk());
    Backdate(*id, "created_at", r.created);
    if (r.publish) {
      ASSERT_THAT(scenarios().UpdateScenarioStatusByID(Guard(), *id, "public", false), IsOk());
    }
  }
  // An author's list holds drafts and public rows alike, newest first: 2022, 2021, 2020.
  EXPECT_THAT(Names(scenarios().GetScenariosByAuthorID(Guard(), author_, kWide)),
              ElementsAre("ann-new", "ann-mid", "ann-old"));
  EXPECT_THAT(Names(scenarios().GetScenariosByAuthorID(Guard(), 987654, kWide)), IsEmpty());
  Result<std::vector<Scenario>> catalog = scenarios().GetScenariosByStatus(Guard(), "public", kWide);
  // ann-new was never published and is missing here, while bob's row of 2023 leads the list.
  EXPECT_THAT(Names(catalog), ElementsAre("bob", "ann-mid", "ann-old"));
  // Guards the indexing below: the expectation on the names lets the test continue after a
  // mismatch.
  ASSERT_TRUE(catalog && catalog->size() == 3);
  EXPECT_EQ((*catalog)[0].Author->Username, "bob");
  EXPECT_EQ((*catalog)[2].CreatedAt, At("2020-01-01 00:00:00"));
  EXPECT_EQ((*catalog)[2].Status, "public");
  EXPECT_TRUE((*catalog)[2].PublishedAt);
}

TEST_F(ScenariosRepoTest, AScenarioOutlivesItsAuthor) {
  UsersRepo users(pool());
  auto author = users.AddUserWithAgreements(Guard(), "gone", "gone@x.org", "h", {"author"}, {{"terms", "1.0", "", ""}});
  ASSERT_THAT(author, IsOk());
  auto id = scenarios().AddScenario(Guard(), "orphan", *author);
  ASSERT_THAT(id, IsOk());
  ASSERT_THAT(scenarios().UpdateScenarioStatusByID(Guard(), *id, "public", false), IsOk());
  // Deletes the user whose row the scenario refers to; the scenario must survive without an author
  // instead of going with it.
  ASSERT_THAT(users.DeleteUser(Guard(), *author), IsOk());

  Scenario s = Get(*id);
  EXPECT_EQ(s.Name, "orphan");
  EXPECT_EQ(s.Author, std::nullopt);
  // The list has to keep rows without an author too; a lookup that required the author's row would
  // lose this one.
  Result<std::vector<Scenario>> catalog = scenarios().GetScenariosByStatus(Guard(), "public", kWide);
  EXPECT_THAT(Names(catalog), ElementsAre("orphan"));
  ASSERT_TRUE(catalog && catalog->size() == 1);
  EXPECT_EQ((*catalog)[0].Author, std::nullopt);
}

TEST_F(ScenariosRepoTest, TheStoryIsStoredAsGiven) {
  std::int64_t id = Add("s");
  Backdate(id, "updated_at", "2001-01-01");
  const std::string story = R"({"places": [{"code": "A-1", "name": "Вокзал"}], "questions": []})";
  // The text must come back exactly, including the spaces after colons and commas, which a compact
  // rewrite of the JSON would drop.
  ASSERT_THAT(scenarios().UpdateStoryByScenarioID(Guard(), id, story), IsOk());
  EXPECT_EQ(scenarios().GetStoryByScenarioID(Guard(), id).value_or(""), story);
  EXPECT_EQ(Get(id).Scenario, story);
  EXPECT_GT(Get(id).UpdatedAt, At("2024-01-01 00:00:00"));
}

TEST_F(ScenariosRepoTest, EveryWriteOfARowGivesItAVersionNoRowHadBefore) {
  const std::int64_t id = Add("s"), other = Add("t");
  // Gives 0 after a recorded failure, so the test can carry on to its next check.
  auto version = [&](std::int64_t of) -> std::int64_t {
    Result<VersionedStory> v = scenarios().GetVersionedStoryByID(Guard(), of);
    EXPECT_THAT(v, IsOk());
    return v ? v->Version : 0;
  };
  const std::string story = R"({"places": [{"code": "A-1", "name": "Вокзал"}], "questions": []})";
  const std::string sid = std::to_string(id);
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  // The writes go through the store and by hand, and some change nothing or try to set the version
  // themselves. Each must still end in a new version, so the number is given by the database and
  // not by the store's code.
  const Case cases[] = {
      {"the story stored", [&] { ASSERT_THAT(scenarios().UpdateStoryByScenarioID(Guard(), id, story), IsOk()); }},
      {"the story edited",
       [&] {
         // The edit returns the text it was given: storing an unchanged story still counts as a
         // write.
         ASSERT_THAT(scenarios().EditStoryByScenarioID(Guard(), id, [](const std::string& s) { return s; }), IsOk());
       }},
      {"the fields", [&] { ASSERT_THAT(scenarios().UpdateScenarioByID(Guard(), id, "n", "d", "i"), IsOk()); }},
      {"the status", [&] { ASSERT_THAT(scenarios().UpdateScenarioStatusByID(Guard(), id, "public", true), IsOk()); }},
      {"the story by hand", [&] { Sql("UPDATE scenarios SET scenario = '{}' WHERE id = " + sid); }},
      {"the story by hand, to the same text", [&] { Sql("UPDATE scenarios SET scenario = '{}' WHERE id = " + sid); }},
      {"the version itself by hand", [&] { Sql("UPDATE scenarios SET version = 1 WHERE id = " + sid); }},
  };
  // Collects the versions of both rows, so a number already used by the other scenario counts as a
  // repeat too.
  std::set<std::int64_t> seen = {version(id), version(other)};
  ASSERT_EQ(seen.size(), 2U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    const std::int64_t now = version(id);
    // insert reports false when the number is already in the set, which is how a reused version is
    // caught.
    EXPECT_TRUE(seen.insert(now).second) << now;
    // The smallest number seen is one of the two starting versions, so a new version may not fall
    // below both of them.
    EXPECT_GT(now, *seen.begin());
  }
  // The text comes with the version of the row it was read from, deleted or not.
  Sql("UPDATE scenarios SET scenario = '" + story + "', is_deleted = true WHERE id = " + sid);
  Result<VersionedStory> read = scenarios().GetVersionedStoryByID(Guard(), id);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->Story, story);
  // Read from the table directly, after the update by hand above has already moved the version on.
  EXPECT_EQ(read->Version, std::stoll(Sql("SELECT version FROM scenarios WHERE id = " + sid)));
  // A row made again under an old id takes a new version too.
  Sql("DELETE FROM scenarios WHERE id = " + std::to_string(other));
  Sql("INSERT INTO scenarios (id, name, version) VALUES (" + std::to_string(other) + ", 't', 1)");
  // The insert asked for version 1 under a reused id, yet the row must get a number not seen
  // before; otherwise somebody holding the old version could take the new row for the old one.
  EXPECT_TRUE(seen.insert(version(other)).second);
}

TEST_F(ScenariosRepoTest, AFailedEditLeavesTheStoryAsItWas) {
  std::int64_t id = Add("s");
  ASSERT_THAT(scenarios().UpdateStoryByScenarioID(Guard(), id, R"({"v": 1})"), IsOk());
  Backdate(id, "updated_at", "2001-01-01");
  const Error refused = Error::New("Такой код точки уже существует");
  // The edit function receives the stored text, and an error it returns becomes the result of the
  // whole call, with nothing written.
  Result<void> r = scenarios().EditStoryByScenarioID(Guard(), id, [&](const std::string& story) -> Result<std::string> {
    EXPECT_EQ(story, R"({"v": 1})");
    return Fail(refused);
  });
  ASSERT_THAT(r, FailsWith(refused));
  EXPECT_EQ(scenarios().GetStoryByScenarioID(Guard(), id).value_or(""), R"({"v": 1})");
  // The date set above is still there, so the failed edit did not even rewrite the row with the
  // same story.
  EXPECT_EQ(Get(id).UpdatedAt, At("2001-01-01 00:00:00"));

  // An edit that succeeds afterwards shows that the failed one left no lock behind on the row.
  ASSERT_TRUE(scenarios().EditStoryByScenarioID(
      Guard(), id, [](const std::string&) -> Result<std::string> { return std::string(R"({"v": 2})"); }));
  EXPECT_EQ(scenarios().GetStoryByScenarioID(Guard(), id).value_or(""), R"({"v": 2})");
  EXPECT_GT(Get(id).UpdatedAt, At("2024-01-01 00:00:00"));
}

TEST_F(ScenariosRepoTest, OverlappingStoryEditsAreAllKept) {
  constexpr int kEditors = 8;
  std::int64_t id = Add("s");
  ASSERT_THAT(scenarios().UpdateStoryByScenarioID(Guard(), id, R"({"places": []})"), IsOk());
  // Eight connections for eight editors, so that each can have its own while it waits for the row;
  // with fewer, some would queue for a connection and the lock would be tested less.
  auto wide = NewPool("pool_max_conns=8");
  ASSERT_TRUE(wide);
  ScenariosRepo repo(*wide);
  // Holds every thread until all eight have arrived, so that the edits really overlap.
  std::latch start(kEditors);
  // Each thread writes only its own element, so the vector needs no lock. An element nobody filled
  // stays "not run" and fails the check below.
  std::vector<Result<void>> results(kEditors, Fail("not run"));
  {
    // jthread joins in its destructor, so the end of this block waits for every editor before the
    // results are read.
    std::vector<std::jthread> editors;
    for (int i = 0; i < kEditors; ++i) {
      // i is captured by value, because the loop moves on while the threads are still running.
      editors.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = repo.EditStoryByScenarioID(Guard(), id, [i](const std::string& text) -> Result<std::string> {
          nlohmann::json story = nlohmann::json::parse(text);
          // Time between read and write: an edit without the lock would overwrite the others.
          std::this_thread::sleep_for(20ms);
          story["places"].push_back(i);
          return story.dump();
        });
      });
    }
  }
  for (const auto& r : results) EXPECT_THAT(r, IsOk());
  nlohmann::json story = nlohmann::json::parse(scenarios().GetStoryByScenarioID(Guard(), id).value_or("{}"));
  std::vector<int> places = story["places"].get<std::vector<int>>();
  // Which editor gets the lock first is up to chance, so the numbers are sorted. A lost edit would
  // leave fewer than eight.
  std::sort(places.begin(), places.end());
  EXPECT_THAT(places, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace
}  // namespace quillmoor::repos::test
