// The scenario service through its operations on the real scenario store: the short and full
// views with file URLs, the change check for owners, other authors and administrators, the
// publication rule, soft deletion, and the story edits with their code rules, all of them
// serialised so that parallel edits of one scenario all land.
#include "internal/services/scenarios_service/scenarios_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "tests/integration/scenarios_service/service_fixture.h"

namespace quillmoor::scenarios_service::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Each test creates its own scenarios through the fixture, acts through service(), and then reads
// the row back with Stored, Column or Snapshot, so a check covers what was written as well as what
// was returned. Outcomes are compared as whole texts, "ok" or the exact refusal, which makes the
// wording of the errors part of the contract. Most rules are laid out as tables of cases run in a
// loop, and AllChanges feeds the two tests of the change check with the same set of operations.
// Story tests that need a known start seed it with SetStored before the call under test. The last
// two tests run edits from several threads behind a latch and assert only after joining them.
class ScenarioServiceTest : public ServiceTest {};

// ---- reading ---------------------------------------------------------------------------------

TEST_F(ScenarioServiceTest, TheCoverIsAURLAndQuestionPngStandsInForAMissingOne) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: the column stays NULL
    std::string want;
  };
  const Case cases[] = {
      {"no cover", std::nullopt, std::string(kDomain) + "question.png"},
      {"empty cover", "", std::string(kDomain) + "question.png"},
      {"stored name", "cover_0a.png", std::string(kDomain) + "cover_0a.png"},
      // The cover gets the prefix without any test, absolute or not.
      {"absolute", "https://cdn.example.com/c.png", std::string(kDomain) + "https://cdn.example.com/c.png"},
  };
  // The scenarios pile up under one author from case to case, so the author's list grows; the case
  // at hand is found at its front because it was created last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = NewScenario(c.name);
    // The nullopt case skips the update, which keeps the column as creation left it, while the ""
    // case goes through the update; a missing cover and an empty one are thus two separate paths
    // to question.png.
    if (c.stored) {
      ASSERT_THAT(service().UpdateScenarioByID(Guard(), id, c.name, "описание", *c.stored, owner_, false), IsOk());
    }
    Result<Scenario> light = service().GetScenarioByID(Guard(), id);
    ASSERT_THAT(light, IsOk());
    EXPECT_EQ(light->Image, c.want);
    // The short view must leave the story unset even though it shares the Scenario type with the
    // full view; callers tell the two apart by this field.
    EXPECT_EQ(light->Story, std::nullopt);
    Result<Scenario> full = service().GetFullScenarioByID(Guard(), id);
    ASSERT_THAT(full, IsOk());
    EXPECT_EQ(full->Image, c.want);
    Result<std::vector<Scenario>> mine = service().GetScenariosByAuthorID(Guard(), owner_);
    ASSERT_THAT(mine, IsOk());
    ASSERT_FALSE(mine->empty());
    EXPECT_EQ(mine->front().ID, id);  // newest first
    EXPECT_EQ(mine->front().Image, c.want);
  }
}

TEST_F(ScenarioServiceTest, WithoutADomainReferencesStayAsStored) {
  auto plain = MakeService("");
  std::int64_t id = NewScenario();
  story::Story s;
  s.Places.push_back(MakePlace("1", "Дом", "house.png"));
  SetStored(id, s);
  Result<Scenario> full = plain->GetFullScenarioByID(Guard(), id);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->Image, "question.png");
  ASSERT_TRUE(full->Story);
  EXPECT_EQ(full->Story->Places.at(0).Image, "house.png");
}

TEST_F(ScenarioServiceTest, StoryFilesReadAsURLsAndSaveAsStorageNames) {
  // The stored value goes in as written and read is what the full view must return for it. An http
  // or https address in whatever letter case, a value already under the domain, and an empty one
  // pass unchanged; the rest, even with another scheme, get the prefix.
  struct Case {
    const char* name;
    std::string stored;
    std::string read;
  };
  const std::string d = kDomain;
  const Case cases[] = {
      {"storage name", "abc.png", d + "abc.png"},
      {"empty", "", ""},
      {"capital HTTPS", "HTTPS://cdn.example.com/a.png", "HTTPS://cdn.example.com/a.png"},
      {"http", "http://cdn.example.com/b.png", "http://cdn.example.com/b.png"},
      {"mixed case Http", "Http://cdn.example.com/c.png", "Http://cdn.example.com/c.png"},
      {"already prefixed", d + "d.png", d + "d.png"},
      {"other scheme", "ftp://x/e.png", d + "ftp://x/e.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = NewScenario(c.name);
    story::Story s;
    // The same value is put into the place image, the evidence image and the introduction audio,
    // so one table holds all three fields to one rule.
    story::Place p = MakePlace("1", "Дом", c.stored);
    p.Applications.push_back({.Name = "Улика", .Image = c.stored, .FileType = "image"});
    s.Places.push_back(p);
    s.Introduction = story::Introduction{.Text = "Вступление", .Audio = c.stored};
    SetStored(id, s);

    Result<Scenario> full = service().GetFullScenarioByID(Guard(), id);
    ASSERT_THAT(full, IsOk());
    ASSERT_TRUE(full->Story);
    EXPECT_EQ(full->Story->Places.at(0).Image, c.read);
    EXPECT_EQ(full->Story->Places.at(0).Applications.at(0).Image, c.read);
    EXPECT_EQ(full->Story->Introduction->Audio, c.read);

    // What the author read comes back; the prefix is removed again on the way in. A stored
    // value that began with the domain loses it too: the stored story holds storage names.
    ASSERT_THAT(service().UpdateScenarioPlace(Guard(), id, "1", full->Story->Places.at(0), owner_, false), IsOk());
    // The introduction is saved by its own operation, so it needs its own round trip; the place
    // update above covers only the two images.
    ASSERT_THAT(service().UpdateScenarioIntro(Guard(), id, full->Story->Introduction, owner_, false), IsOk());
    story::Story saved = Stored(id);
    const std::string want = c.stored.starts_with(d) ? c.stored.substr(d.size()) : c.stored;
    EXPECT_EQ(saved.Places.at(0).Image, want);
    EXPECT_EQ(saved.Places.at(0).Applications.at(0).Image, want);
    EXPECT_EQ(saved.Introduction->Audio, want);
  }
}

TEST_F(ScenarioServiceTest, EvidenceWithoutAKindReadsWithTheKindOfItsFile) {
  std::int64_t id = NewScenario();
  story::Story s;
  story::Place p = MakePlace("1");
  // An empty kind is worked out from the file name: "clue.MP3?dl=1" gives "audio", so neither the
  // capitals nor the query part get in the way. "notes.txt" matches no kind and stays empty, and
  // photo.png keeps its "pdf" because a kind that is already set is not judged against the file.
  p.Applications = {{.Name = "a", .Image = "clue.MP3?dl=1", .FileType = ""},
                    {.Name = "b", .Image = "scan.pdf", .FileType = ""},
                    {.Name = "c", .Image = "notes.txt", .FileType = ""},
                    {.Name = "d", .Image = "photo.png", .FileType = "pdf"}};
  s.Places.push_back(p);
  SetStored(id, s);
  Result<Scenario> full = service().GetFullScenarioByID(Guard(), id);
  ASSERT_THAT(full, IsOk());
  std::vector<std::string> kinds;
  for (const story::Application& a : full->Story->Places.at(0).Applications) kinds.push_back(a.FileType);
  EXPECT_THAT(kinds, ElementsAre("audio", "pdf", "", "pdf"));
}

TEST_F(ScenarioServiceTest, ListsLeaveOutDeletedScenariosWhileReadsByIdStillFindThem) {
  std::int64_t kept = NewScenario("kept");
  std::int64_t gone = NewScenario("gone");
  std::int64_t published = NewScenario("published");
  // A second author's scenario lets the two lists differ: it must be absent from the owner's list
  // and present in the catalog.
  Result<std::int64_t> foreign = service().AddScenario(Guard(), "foreign", other_);
  ASSERT_THAT(foreign, IsOk());
  ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), published, "public", owner_, false), IsOk());
  ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), *foreign, "public", other_, false), IsOk());
  ASSERT_THAT(service().DeleteScenarioByID(Guard(), gone, owner_, false), IsOk());

  // The helper falls back to an empty list when the call failed, so a failure is reported by the
  // expectation and then by the comparison, without reading the value of a failed result.
  auto ids = [](const Result<std::vector<Scenario>>& list) {
    EXPECT_THAT(list, IsOk());
    std::vector<std::int64_t> out;
    for (const Scenario& s : list.value_or(std::vector<Scenario>{})) out.push_back(s.ID);
    return out;
  };
  // The author sees drafts as well as published scenarios, newest first, so only the deleted one
  // drops out.
  EXPECT_THAT(ids(service().GetScenariosByAuthorID(Guard(), owner_)), ElementsAre(published, kept));
  // The catalog spans authors but takes only published scenarios, so the draft "kept" is missing.
  // The foreign one was both created and published later, hence its place in front.
  EXPECT_THAT(ids(service().GetScenariosCatalog(Guard())), ElementsAre(*foreign, published));

  // Both reads have the same signature, so pointers to the member functions let one body check
  // them alike.
  for (auto read : {&ScenarioService::GetScenarioByID, &ScenarioService::GetFullScenarioByID}) {
    Result<Scenario> s = (service().*read)(Guard(), gone);
    ASSERT_THAT(s, IsOk());
    EXPECT_TRUE(s->IsDeleted);
    ASSERT_TRUE(s->Author);
    EXPECT_EQ(s->Author->ID, owner_);
    EXPECT_EQ(s->Author->Username, "owner");
    // Deletion sets its own flag and leaves the status alone, so a deleted draft still reads as a
    // draft.
    EXPECT_EQ(s->Status, "draft");
  }
  Result<Scenario> missing = service().GetFullScenarioByID(Guard(), gone + 1000);
  EXPECT_EQ(Outcome(missing), "Сценарий не найден");
}

TEST_F(ScenarioServiceTest, AStoryThatDoesNotParseFailsTheFullViewAndEveryEditWithTheParserMessage) {
  std::int64_t id = NewScenario();
  // The text is valid JSON with the wrong type for places, so it is the story parser that refuses
  // it. Plain SQL is used because the value has to reach the column without going through a story
  // object.
  Sql("UPDATE scenarios SET scenario = '{\"places\": 5}' WHERE id = " + std::to_string(id));
  // The expected text is taken from the parser itself, so rewording its messages does not break
  // this test.
  const std::string parser = Outcome(story::Parse("{\"places\": 5}"));
  // Without this guard a parser that accepted the text would make the expected outcome "ok", and
  // the comparisons below would then demand success.
  ASSERT_NE(parser, "ok");
  EXPECT_EQ(Outcome(service().GetFullScenarioByID(Guard(), id)), parser);
  EXPECT_EQ(Outcome(service().AddScenarioPlace(Guard(), id, MakePlace("1"), owner_, false)), parser);
  EXPECT_EQ(Outcome(service().UpdateScenarioIntro(Guard(), id, std::nullopt, owner_, false)), parser);
  // A failed edit must not replace the unreadable story with an empty or partial one; the author's
  // data stays as it was, byte for byte.
  EXPECT_EQ(Column(id, "scenario"), "{\"places\": 5}");
  // The short view carries no story, so it still reads.
  EXPECT_EQ(Outcome(service().GetScenarioByID(Guard(), id)), "ok");
}

// ---- the change check --------------------------------------------------------------------------

// Every change, as the actor makes it on scenario id.
struct Change {
  const char* name;
  // The actor and the administrator flag are separate arguments, which lets a test pair any user
  // with either value of the flag.
  std::function<Result<void>(ScenarioService&, std::int64_t id, std::int64_t actor, bool admin)> run;
};

// The entries rely on the story seeded by the caller: the updates and deletes aim at place "1" and
// question "q1", and the additions use codes that must not exist there yet. A new operation that
// changes scenarios belongs in this list, or neither test of the change check will cover it.
std::vector<Change> AllChanges() {
  return {
      {"UpdateScenarioByID",
       [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
         return s.UpdateScenarioByID(Guard(), id, "Новое", "описание", "c.png", a, adm);
       }},
      {"UpdateScenarioStatusByID public",
       [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
         // Publishing is chosen because it alters a fresh draft. The caller expects an accepted
         // change to write, and setting a status the scenario already has may write nothing, as
         // PublishingTwiceIsANoOpForTheAuthor shows.
         return s.UpdateScenarioStatusByID(Guard(), id, "public", a, adm);
       }},
      {"DeleteScenarioByID", [](ScenarioService& s, std::int64_t id, std::int64_t a,
                                bool adm) { return s.DeleteScenarioByID(Guard(), id, a, adm); }},
      {"AddScenarioPlace", [](ScenarioService& s, std::int64_t id, std::int64_t a,
                              bool adm) { return s.AddScenarioPlace(Guard(), id, MakePlace("new"), a, adm); }},
      {"UpdateScenarioPlace",
       [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
         // The code stays "1" and only the name changes, so the row differs afterwards while the
         // rule on unique codes plays no part.
         return s.UpdateScenarioPlace(Guard(), id, "1", MakePlace("1", "Другое"), a, adm);
       }},
      {"DeleteScenarioPlace", [](ScenarioService& s, std::int64_t id, std::int64_t a,
                                 bool adm) { return s.DeleteScenarioPlace(Guard(), id, "1", a, adm); }},
      {"UpdateScenarioIntro",
       [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
         return s.UpdateScenarioIntro(Guard(), id, story::Introduction{.Text = "Вступление", .Audio = ""}, a, adm);
       }},
      {"AddScenarioQuestion",
       [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
         return s.AddScenarioQuestion(Guard(), id, MakeQuestion("q-new"), a, adm);
       }},
      {"UpdateScenarioQuestion",
       [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
         return s.UpdateScenarioQuestion(Guard(), id, "q1", MakeQuestion("q1", "Другой"), a, adm);
       }},
      {"DeleteScenarioQuestion", [](ScenarioService& s, std::int64_t id, std::int64_t a,
                                    bool adm) { return s.DeleteScenarioQuestion(Guard(), id, "q1", a, adm); }},
  };
}

TEST_F(ScenarioServiceTest, OnlyTheOwnerOrAnAdministratorChangesAScenario) {
  const std::int64_t admin = MakeUser("admin");
  // The id says who calls and admin is the flag passed with the call; want is the outcome for all
  // of the changes alike, so the check may not differ from one operation to another.
  struct Actor {
    const char* name;
    std::int64_t id;
    bool admin;
    std::string want;
  };
  const Actor actors[] = {
      {"owner", owner_, false, "ok"},
      {"other author", other_, false, "Сценарий принадлежит другому пользователю"},
      {"administrator", admin, true, "ok"},
      // The flag alone counts, whoever the administrator is.
      {"other author with the flag", other_, true, "ok"},
  };
  for (const Change& change : AllChanges()) {
    for (const Actor& actor : actors) {
      SCOPED_TRACE(std::string(change.name) + " by " + actor.name);
      // Each pair of change and actor gets a fresh scenario. With a shared one, the owner's
      // accepted deletion would turn the next actor's result into "Сценарий не найден" and hide
      // the ownership check.
      std::int64_t id = NewScenario();
      story::Story s;
      s.Places.push_back(MakePlace("1"));
      s.Questions.push_back(MakeQuestion("q1"));
      SetStored(id, s);
      // The snapshot is taken after seeding and covers the scenarios table as a whole, so a write
      // that hits a different scenario is noticed too.
      const std::string before = Snapshot("scenarios", "id");
      EXPECT_EQ(Outcome(change.run(service(), id, actor.id, actor.admin)), actor.want);
      // An "ok" alone proves little, since an operation could accept the call and do nothing; the
      // table must differ after each accepted change and be identical after each refused one.
      if (actor.want == "ok") {
        EXPECT_NE(Snapshot("scenarios", "id"), before) << "an accepted change wrote nothing";
      } else {
        EXPECT_EQ(Snapshot("scenarios", "id"), before) << "a refused change wrote";
      }
    }
  }
}

TEST_F(ScenarioServiceTest, ChangesOfMissingDeletedAndAuthorlessScenarios) {
  std::int64_t deleted = NewScenario("deleted");
  ASSERT_THAT(service().DeleteScenarioByID(Guard(), deleted, owner_, false), IsOk());
  std::int64_t authorless = NewScenario("authorless");
  // The column is cleared by SQL to get a scenario that belongs to nobody, so the ownership check
  // has no author to compare the caller with.
  Sql("UPDATE scenarios SET author_id = NULL WHERE id = " + std::to_string(authorless));
  struct Case {
    const char* name;
    std::int64_t id;
    bool admin;
    std::string want;
  };
  // The table also fixes the order of the checks: existence and deletion come first, so even an
  // administrator is told that a deleted scenario is not found. A scenario without an author
  // counts as someone else's for an ordinary caller.
  const Case cases[] = {
      {"missing, author", deleted + 1000, false, "Сценарий не найден"},
      {"missing, administrator", deleted + 1000, true, "Сценарий не найден"},
      {"deleted, owner", deleted, false, "Сценарий не найден"},
      {"deleted, administrator", deleted, true, "Сценарий не найден"},
      {"no author, author", authorless, false, "Сценарий принадлежит другому пользователю"},
  };
  // The same two scenarios serve all the changes, unlike in the ownership test; this works because
  // each case is refused and the snapshot confirms that nothing moved between runs.
  for (const Change& change : AllChanges()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(change.name) + ": " + c.name);
      const std::string before = Snapshot("scenarios", "id");
      EXPECT_EQ(Outcome(change.run(service(), c.id, owner_, c.admin)), c.want);
      EXPECT_EQ(Snapshot("scenarios", "id"), before);
    }
  }
  // An administrator may still change a scenario whose author is gone.
  EXPECT_EQ(Outcome(service().AddScenarioPlace(Guard(), authorless, MakePlace("1"), owner_, true)), "ok");
}

// ---- publication and deletion ------------------------------------------------------------------

TEST_F(ScenarioServiceTest, PublishingTwiceIsANoOpForTheAuthor) {
  std::int64_t id = NewScenario();
  ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), id, "public", owner_, false), IsOk());
  const std::string published_at = Column(id, "published_at");
  const std::string updated_at = Column(id, "updated_at");
  // The date has to be present here, or the equality check further down would also hold for two
  // missing dates.
  ASSERT_NE(published_at, "");
  // Asking for the state the scenario is already in is accepted from the author, even though
  // leaving that state is reserved for administrators.
  EXPECT_EQ(Outcome(service().UpdateScenarioStatusByID(Guard(), id, "public", owner_, false)), "ok");
  EXPECT_EQ(Column(id, "published_at"), published_at);
  EXPECT_EQ(Column(id, "updated_at"), updated_at);  // nothing written
  EXPECT_EQ(Column(id, "status"), "public");
}

TEST_F(ScenarioServiceTest, AfterPublicationOnlyAnAdministratorWithdrawsOrDeletes) {
  const std::string refused =
      "Опубликованный сценарий нельзя снять с публикации или удалить: исключительное право отчуждено Оператору";
  // Besides the outcome, each case gives the status and the deletion flag as column text, so a
  // refusal that still changed one of them is caught.
  struct Case {
    const char* name;
    bool admin;
    std::function<Result<void>(ScenarioService&, std::int64_t id, std::int64_t actor, bool admin)> run;
    std::string want;
    std::string status;   // afterwards
    std::string deleted;  // afterwards
  };
  auto draft = [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
    return s.UpdateScenarioStatusByID(Guard(), id, "draft", a, adm);
  };
  auto remove = [](ScenarioService& s, std::int64_t id, std::int64_t a, bool adm) {
    return s.DeleteScenarioByID(Guard(), id, a, adm);
  };
  // The caller is the owner in all four cases and only the flag differs, so the flag is what lifts
  // the refusal. The last row shows that deletion keeps the status: the scenario is deleted and
  // still "public".
  const Case cases[] = {
      {"author drafts", false, draft, refused, "public", "false"},
      {"author deletes", false, remove, refused, "public", "false"},
      {"administrator drafts", true, draft, "ok", "draft", "false"},
      {"administrator deletes", true, remove, "ok", "public", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = NewScenario();
    ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), id, "public", owner_, false), IsOk());
    EXPECT_EQ(Outcome(c.run(service(), id, owner_, c.admin)), c.want);
    EXPECT_EQ(Column(id, "status"), c.status);
    EXPECT_EQ(Column(id, "is_deleted"), c.deleted);
  }
  // Authors may still edit the story of a published scenario.
  std::int64_t id = NewScenario();
  ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), id, "public", owner_, false), IsOk());
  EXPECT_EQ(Outcome(service().AddScenarioPlace(Guard(), id, MakePlace("1"), owner_, false)), "ok");
  // A draft is the author's to delete, and is then gone for every change.
  std::int64_t draft_id = NewScenario();
  EXPECT_EQ(Outcome(service().DeleteScenarioByID(Guard(), draft_id, owner_, false)), "ok");
  // The second deletion is answered as if the scenario did not exist; it is neither a silent
  // success nor a refusal on ownership.
  EXPECT_EQ(Outcome(service().DeleteScenarioByID(Guard(), draft_id, owner_, false)), "Сценарий не найден");
}

TEST_F(ScenarioServiceTest, AWithdrawnScenarioIsTheAuthorsToDeleteAndPublishAgainKeepingTheFirstDate) {
  std::int64_t id = NewScenario();
  ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), id, "public", owner_, false), IsOk());
  const std::string first = Column(id, "published_at");
  // The owner's id is passed with the administrator flag set, because without it the withdrawal of
  // a published scenario is refused.
  ASSERT_THAT(service().UpdateScenarioStatusByID(Guard(), id, "draft", owner_, true), IsOk());
  // The bar on authors depends on the current status and not on past publication: once back in
  // draft, the scenario can be published by its author without the flag.
  EXPECT_EQ(Outcome(service().UpdateScenarioStatusByID(Guard(), id, "public", owner_, false)), "ok");
  // Publishing again must not stamp a new date; published_at records the first publication and
  // outlives the withdrawal.
  EXPECT_EQ(Column(id, "published_at"), first);
}

// ---- story edits -------------------------------------------------------------------------------

TEST_F(ScenarioServiceTest, ANewPlaceGoesFirstAndANewQuestionLast) {
  std::int64_t id = NewScenario();
  for (const char* code : {"A", "B"}) {
    // A place is inserted at the front, so adding A and then B gives B, A, while questions are
    // appended and give qA, qB. The full view must keep the stored order.
    ASSERT_THAT(service().AddScenarioPlace(Guard(), id, MakePlace(code), owner_, false), IsOk());
    ASSERT_THAT(service().AddScenarioQuestion(Guard(), id, MakeQuestion(std::string("q") + code), owner_, false),
                IsOk());
  }
  story::Story s = Stored(id);
  EXPECT_THAT(Codes(s), ElementsAre("B", "A"));
  EXPECT_THAT(QuestionCodes(s), ElementsAre("qA", "qB"));
  Result<Scenario> full = service().GetFullScenarioByID(Guard(), id);
  ASSERT_THAT(full, IsOk());
  EXPECT_THAT(Codes(*full->Story), ElementsAre("B", "A"));
}

TEST_F(ScenarioServiceTest, CodesAreUniqueByteForByteAndEmptyOnesAreDropped) {
  const std::string place_dup = "Такой код точки уже существует";
  const std::string question_dup = "Такой код вопроса уже существует";
  // The code lists are the complete expected order after the edit. They are given for refused
  // cases too, where they equal the starting story.
  struct Case {
    const char* name;
    std::function<Result<void>(ScenarioService&, std::int64_t id, std::int64_t actor)> run;
    std::string want;
    std::vector<std::string> places;     // afterwards
    std::vector<std::string> questions;  // afterwards
  };
  // Every case starts from places "Дом", "сад" and questions "q1", "Q2".
  const Case cases[] = {
      {"place code equal byte for byte",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.AddScenarioPlace(Guard(), id, MakePlace("Дом"), a, false);
       },
       place_dup,
       {"Дом", "сад"},
       {"q1", "Q2"}},
      {"place code differing in case",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         // "дом" and "Дом" are different codes because nothing folds letter case, and the newcomer
         // takes the front of the list.
         return s.AddScenarioPlace(Guard(), id, MakePlace("дом"), a, false);
       },
       "ok",
       {"дом", "Дом", "сад"},
       {"q1", "Q2"}},
      {"place code differing by a space",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.AddScenarioPlace(Guard(), id, MakePlace("Дом "), a, false);
       },
       "ok",
       {"Дом ", "Дом", "сад"},
       {"q1", "Q2"}},
      {"empty place code",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         // An empty code is not an error: the call succeeds and the place just does not appear in
         // the saved story. Callers cannot learn from the result that it was dropped.
         return s.AddScenarioPlace(Guard(), id, MakePlace(""), a, false);
       },
       "ok",
       {"Дом", "сад"},
       {"q1", "Q2"}},
      {"renaming a place onto another's code",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.UpdateScenarioPlace(Guard(), id, "сад", MakePlace("Дом"), a, false);
       },
       place_dup,
       {"Дом", "сад"},
       {"q1", "Q2"}},
      {"renaming a place onto its own code",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         // The search for duplicates must leave out the place being edited, otherwise no place
         // could be changed without also changing its code.
         return s.UpdateScenarioPlace(Guard(), id, "сад", MakePlace("сад", "Новое имя"), a, false);
       },
       "ok",
       {"Дом", "сад"},
       {"q1", "Q2"}},
      {"renaming a place to an empty code drops it",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         // Since empty codes are dropped on saving, an update to an empty code acts as a deletion
         // of the place, again reported as "ok".
         return s.UpdateScenarioPlace(Guard(), id, "Дом", MakePlace(""), a, false);
       },
       "ok",
       {"сад"},
       {"q1", "Q2"}},
      {"question code equal byte for byte",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.AddScenarioQuestion(Guard(), id, MakeQuestion("Q2"), a, false);
       },
       question_dup,
       {"Дом", "сад"},
       {"q1", "Q2"}},
      {"question code differing in case",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.AddScenarioQuestion(Guard(), id, MakeQuestion("q2"), a, false);
       },
       "ok",
       {"Дом", "сад"},
       {"q1", "Q2", "q2"}},
      {"empty question code",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.AddScenarioQuestion(Guard(), id, MakeQuestion(""), a, false);
       },
       "ok",
       {"Дом", "сад"},
       {"q1", "Q2"}},
      {"renaming a question onto another's code",
       [](ScenarioService& s, std::int64_t id, std::int64_t a) {
         return s.UpdateScenarioQuestion(Guard(), id, "q1", MakeQuestion("Q2"), a, false);
       },
       question_dup,
       {"Дом", "сад"},
       {"q1", "Q2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = NewScenario();
    story::Story s;
    s.Places = {MakePlace("Дом"), MakePlace("сад")};
    s.Questions = {MakeQuestion("q1"), MakeQuestion("Q2")};
    SetStored(id, s);
    const std::string before = Snapshot("scenarios", "id");
    EXPECT_EQ(Outcome(c.run(service(), id, owner_)), c.want);
    // Only refusals are held to an identical table. An accepted edit can change the row while the
    // code lists stay equal, as renaming "сад" onto its own code does with the name.
    if (c.want != "ok") {
      EXPECT_EQ(Snapshot("scenarios", "id"), before) << "a refused edit wrote";
    }
    story::Story after = Stored(id);
    EXPECT_EQ(Codes(after), c.places);
    EXPECT_EQ(QuestionCodes(after), c.questions);
  }
}

TEST_F(ScenarioServiceTest, UpdatesAndDeletesActOnTheFirstMatchAndSaveEvenWithoutOne) {
  std::int64_t id = NewScenario();
  story::Story s;
  s.Places = {MakePlace("a", "first"), MakePlace("b", "second"), MakePlace("c", "third")};
  s.Questions = {MakeQuestion("q1", "one"), MakeQuestion("q2", "two"), MakeQuestion("q3", "three")};
  SetStored(id, s);

  // The replacement keeps the position of the old place: a, b, c becomes a, B, c, and deleting "a"
  // then leaves B, c.
  ASSERT_THAT(service().UpdateScenarioPlace(Guard(), id, "b", MakePlace("B", "replaced"), owner_, false), IsOk());
  ASSERT_THAT(service().DeleteScenarioPlace(Guard(), id, "a", owner_, false), IsOk());
  ASSERT_THAT(service().UpdateScenarioQuestion(Guard(), id, "q3", MakeQuestion("q3", "THREE"), owner_, false), IsOk());
  ASSERT_THAT(service().DeleteScenarioQuestion(Guard(), id, "q2", owner_, false), IsOk());
  story::Story after = Stored(id);
  EXPECT_THAT(Codes(after), ElementsAre("B", "c"));
  EXPECT_EQ(after.Places.at(0).Name, "replaced");
  EXPECT_THAT(QuestionCodes(after), ElementsAre("q1", "q3"));
  // With q2 deleted, q3 has moved up to index 1, so this reads the answer of the updated question.
  EXPECT_EQ(after.Questions.at(1).Answer, "THREE");

  // No such code: nothing changes in the story, but it is saved (updated_at moves).
  const std::function<Result<void>()> misses[] = {
      [&] { return service().UpdateScenarioPlace(Guard(), id, "A", MakePlace("x"), owner_, false); },
      [&] { return service().DeleteScenarioPlace(Guard(), id, "C", owner_, false); },
      [&] { return service().UpdateScenarioQuestion(Guard(), id, "Q1", MakeQuestion("x"), owner_, false); },
      [&] { return service().DeleteScenarioQuestion(Guard(), id, "q9", owner_, false); },
  };
  for (const auto& miss : misses) {
    // The timestamp is set to an old fixed date before each miss, so a save is visible however
    // quickly it follows the previous one.
    Sql("UPDATE scenarios SET updated_at = '2024-01-01Z' WHERE id = " + std::to_string(id));
    EXPECT_EQ(Outcome(miss()), "ok");
    // The whole story is compared, which also shows that the replacement "x" offered by the missed
    // updates was not added as a new entry.
    EXPECT_EQ(Stored(id), after);
    // The database renders the fixed date itself, because the text form of a timestamptz depends
    // on the session's time zone and a literal written here might not match.
    EXPECT_NE(Column(id, "updated_at"), Sql("SELECT '2024-01-01Z'::timestamptz::text"));
  }
}

TEST_F(ScenarioServiceTest, TheIntroductionIsReplacedOrRemoved) {
  std::int64_t id = NewScenario();
  ASSERT_TRUE(service().UpdateScenarioIntro(
      Guard(), id, story::Introduction{.Text = "Ночь.", .Audio = std::string(kDomain) + "wind.mp3"}, owner_, false));
  story::Story s = Stored(id);
  ASSERT_TRUE(s.Introduction);
  EXPECT_EQ(s.Introduction->Text, "Ночь.");
  // The audio was sent as a full URL under the domain, and only the storage name is kept.
  EXPECT_EQ(s.Introduction->Audio, "wind.mp3");
  Result<Scenario> full = service().GetFullScenarioByID(Guard(), id);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->Story->Introduction->Audio, std::string(kDomain) + "wind.mp3");

  ASSERT_THAT(service().UpdateScenarioIntro(Guard(), id, std::nullopt, owner_, false), IsOk());
  EXPECT_EQ(Stored(id).Introduction, std::nullopt);
  // The raw column is searched because the key itself has to disappear from the JSON; the parsed
  // story above only tells that there is no introduction.
  EXPECT_THAT(Column(id, "scenario"), ::testing::Not(::testing::HasSubstr("introduction")));
}

TEST_F(ScenarioServiceTest, EvidenceKindsAreFixedOnSave) {
  struct Case {
    std::string kind;
    std::string image;
    std::string saved;
  };
  // Saving is stricter than reading: an unrecognised kind is replaced as well as an empty one.
  // "video" on clue.mp3 becomes "audio" from the file, while on clip.mp4 the file gives no kind
  // either, so the result is empty. The address ending in "doc.PDF?v=2" gives "pdf" despite the
  // capitals and the query.
  const Case cases[] = {
      {"video", "clue.mp3", "audio"},  {"", "clue.ogg", "audio"},
      {"Image", "photo.jpg", "image"}, {"audio", "photo.jpg", "audio"},  // a recognised kind stays, whatever the file
      {"pdf", "x.png", "pdf"},         {"image", "x.pdf", "image"},
      {"video", "clip.mp4", ""},       {"", "https://cdn.example.com/doc.PDF?v=2", "pdf"},
  };
  std::int64_t id = NewScenario();
  story::Place p = MakePlace("1");
  for (const Case& c : cases) p.Applications.push_back({.Name = c.image, .Image = c.image, .FileType = c.kind});
  ASSERT_THAT(service().AddScenarioPlace(Guard(), id, p, owner_, false), IsOk());
  story::Story s = Stored(id);
  ASSERT_EQ(s.Places.size(), 1u);
  // The sizes must agree before the loop indexes both arrays together; the order of evidence
  // within a place is kept, so entry i belongs to case i.
  ASSERT_EQ(s.Places[0].Applications.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind + " " + cases[i].image);
    EXPECT_EQ(s.Places[0].Applications[i].FileType, cases[i].saved);
  }
}

TEST_F(ScenarioServiceTest, TextsAndCodesAreStoredAsReceived) {
  std::int64_t id = NewScenario("  Имя  ");
  // Spaces at both ends, brackets and a tab are all kept: an edit must not trim or normalise what
  // the author typed, since codes are compared byte for byte.
  story::Place p = MakePlace("  (Код-1) ", "  Имя\tместа ", "");
  p.Text = "  ([ключ]) текст \n";
  p.Doors = {{.Code = "сад", .Name = "Дверь", .Keys = {{.Name = "ключ"}}}};
  p.Keys = {{.Name = "ключ"}};
  p.Hidden = true;
  ASSERT_THAT(service().AddScenarioPlace(Guard(), id, p, owner_, false), IsOk());
  story::Story s = Stored(id);
  ASSERT_EQ(s.Places.size(), 1u);
  // Comparing the whole place also covers the door, the keys and the hidden flag. It holds because
  // the image is empty and there is no evidence, so the rewriting of files and kinds on save has
  // nothing to alter.
  EXPECT_EQ(s.Places[0], p);
  EXPECT_EQ(Column(id, "name"), "  Имя  ");
}

TEST_F(ScenarioServiceTest, TwentyParallelPlaceAdditionsAllLand) {
  std::int64_t id = NewScenario();
  constexpr int kEditors = 20;
  // The latch holds each thread until all twenty have arrived, so the additions overlap as far as
  // possible instead of running in the order the threads were started.
  std::latch start(kEditors);
  // The vector gets its full size up front and each thread writes only its own slot, so no lock is
  // needed; the results are read after the joins.
  std::vector<std::string> outcomes(kEditors);
  std::vector<std::thread> editors;
  for (int i = 0; i < kEditors; ++i) {
    // The index is captured by value because the loop goes on changing its variable while the
    // thread runs; the rest is captured by reference and outlives the joins.
    editors.emplace_back([&, i] {
      start.arrive_and_wait();
      // An addition reads the story, changes it and saves it whole. If two editors could read the
      // same version, the later save would wipe out the other's place although both calls returned
      // "ok", which is why the stored codes are checked too.
      outcomes[i] = Outcome(service().AddScenarioPlace(Guard(), id, MakePlace("p" + std::to_string(i)), owner_, false));
    });
  }
  for (std::thread& t : editors) t.join();
  std::vector<std::string> want;
  for (int i = 0; i < kEditors; ++i) {
    EXPECT_EQ(outcomes[i], "ok") << i;
    want.push_back("p" + std::to_string(i));
  }
  // The threads may be served in any order, so only the set of codes is fixed.
  EXPECT_THAT(Codes(Stored(id)), UnorderedElementsAreArray(want));
}

TEST_F(ScenarioServiceTest, ParallelEditsOfDifferentKindsAllLand) {
  std::int64_t id = NewScenario();
  // The seeded place gives the deleting thread something to remove; it may go before, between or
  // after the additions.
  SetStored(id, story::Story{.Introduction = std::nullopt, .Places = {MakePlace("old")}, .Questions = {}});
  std::latch start(3);
  // Each string belongs to one thread until the joins and holds that thread's first error; an
  // empty string means all its calls succeeded.
  std::string places, questions, deletes;
  std::thread a([&] {
    start.arrive_and_wait();
    // The loop ends at the first error, so the reported text is the original failure and not a
    // later consequence.
    for (int i = 0; i < 5 && places.empty(); ++i) {
      Result<void> r = service().AddScenarioPlace(Guard(), id, MakePlace("n" + std::to_string(i)), owner_, false);
      if (!r) places = r.error().Text();
    }
  });
  std::thread b([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 5 && questions.empty(); ++i) {
      Result<void> r = service().AddScenarioQuestion(Guard(), id, MakeQuestion("q" + std::to_string(i)), owner_, false);
      if (!r) questions = r.error().Text();
    }
  });
  std::thread c([&] {
    start.arrive_and_wait();
    Result<void> r = service().DeleteScenarioPlace(Guard(), id, "old", owner_, false);
    if (!r) deletes = r.error().Text();
  });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(places, "");
  EXPECT_EQ(questions, "");
  EXPECT_EQ(deletes, "");
  story::Story s = Stored(id);
  // The order is fixed despite the parallel threads: one thread adds all the places in turn, each
  // going to the front, so n0 to n4 end up reversed. The other thread's questions are appended and
  // stay in order.
  EXPECT_THAT(Codes(s), ElementsAre("n4", "n3", "n2", "n1", "n0"));
  EXPECT_THAT(QuestionCodes(s), ElementsAre("q0", "q1", "q2", "q3", "q4"));
}

}  // namespace
}  // namespace quillmoor::scenarios_service::test
