// The scenario check through the service, on the real scenario store and the S3 test server:
// the findings of a stored story in its order, files looked up by their storage names once
// each, the same reading rule as the full view, and a store that cannot be asked failing the
// call instead of making files look missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/modules/scenario_check/scenario_check.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "tests/integration/scenarios_service/service_fixture.h"

namespace quillmoor::scenarios_service::test {
namespace {

using scenario_check::Finding;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// (kind, code) of each finding, in order; the messages belong to the checker.
std::vector<std::pair<std::string, std::string>> KindsAndCodes(const std::vector<Finding>& findings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Finding& f : findings) {
    EXPECT_FALSE(f.message.empty()) << scenario_check::KindName(f.kind) << " " << f.code;
    out.emplace_back(scenario_check::KindName(f.kind), f.code);
  }
  return out;
}

story::Door DoorTo(std::string code) { return story::Door{.Code = std::move(code), .Name = "Дверь", .Keys = {}}; }

class ScenarioCheckServiceTest : public ServiceTest {
 protected:
  void PutFile(const std::string& name) {
    Result<void> r = store().Put(Guard(), {.Name = name, .Data = "%PDF-1.4 x", .Mime = ""});
    ASSERT_THAT(r, IsOk());
  }

  // A story with one fault of each common kind: a door to nowhere and a missing evidence file
  // at the start, a hidden place no door opens, a code that looks like an earlier one, a
  // question without the author's answer. The cover image here.png is in the store.
  story::Story Broken() {
    story::Place start = MakePlace("СТАРТ", "Старт", "here.png");
    start.Doors = {DoorTo("НИКУДА")};
    start.Applications = {{.Name = "Письмо", .Image = "gone.pdf", .FileType = "pdf"},
                          {.Name = "Копия письма", .Image = "gone.pdf", .FileType = "pdf"}};
    story::Place vault = MakePlace("ТАЙНИК", "Тайник");
    vault.Hidden = true;
    story::Story s;
    s.Introduction = story::Introduction{.Text = "Вступление", .Audio = "https://cdn.example.org/intro.mp3"};
    s.Places = {start, vault, MakePlace("A1", "Латинская"), MakePlace("А1", "Кириллическая")};
    s.Questions = {MakeQuestion("q1", ""), MakeQuestion("q2")};
    return s;
  }
};

TEST_F(ScenarioCheckServiceTest, ABrokenStoryIsReportedInItsOrderWithFilesLookedUpByStorageNameOnce) {
  PutFile("here.png");
  const std::int64_t id = NewScenario();
  SetStored(id, Broken());
  FaultyStore counting(store());
  std::unique_ptr<ScenarioService> svc = ServiceOn(counting);

  Result<std::vector<Finding>> findings = svc->CheckScenarioByID(Guard(), id);
  ASSERT_THAT(findings, IsOk());
  EXPECT_THAT(KindsAndCodes(*findings), ElementsAre(Pair("door_to_nowhere", "СТАРТ"), Pair("missing_file", "СТАРТ"),
                                                    Pair("missing_file", "СТАРТ"), Pair("unreachable_place", "ТАЙНИК"),
                                                    Pair("duplicate_code", "А1"), Pair("unanswered_question", "q1")));
  // Storage names, as stored (the full view hands them out as absolute URLs), each asked once;
  // absolute addresses are never asked about.
  EXPECT_THAT(counting.lookups(), ElementsAre(Pair("gone.pdf", 1), Pair("here.png", 1)));

  // Fixing the faults one by one through the ordinary edits leaves nothing to report.
  PutFile("gone.pdf");
  story::Place start = Broken().Places[0];
  start.Doors = {DoorTo("ТАЙНИК")};
  ASSERT_THAT(svc->UpdateScenarioPlace(Guard(), id, "СТАРТ", start, owner_, false), IsOk());
  ASSERT_THAT(svc->UpdateScenarioPlace(Guard(), id, "А1", MakePlace("Б2"), owner_, false), IsOk());
  ASSERT_THAT(svc->UpdateScenarioQuestion(Guard(), id, "q1", MakeQuestion("q1"), owner_, false), IsOk());
  EXPECT_THAT(svc->CheckScenarioByID(Guard(), id), IsOkAndHolds(IsEmpty()));
}

TEST_F(ScenarioCheckServiceTest, TheCheckReadsAScenarioAsTheFullViewDoes) {
  const std::int64_t broken = NewScenario("Сломанный");
  SetStored(broken, Broken());
  // A deleted scenario is still read whole, so it is still checked.
  const std::int64_t deleted = NewScenario("Удалённый");
  SetStored(deleted, Broken());
  ASSERT_THAT(service().DeleteScenarioByID(Guard(), deleted, owner_, false), IsOk());
  const std::int64_t unreadable = NewScenario("Нечитаемый");
  Sql("UPDATE scenarios SET scenario = '{\"places\": 5}' WHERE id = " + std::to_string(unreadable));
  const std::int64_t empty = NewScenario("Пустой");
  struct Case {
    const char* name;
    std::int64_t id;
    std::string outcome;  // of both reads
  };
  const Case cases[] = {
      {"broken", broken, "ok"},
      {"deleted", deleted, "ok"},
      {"missing", deleted + 1000, "Сценарий не найден"},
      {"unreadable", unreadable, Outcome(story::Parse("{\"places\": 5}"))},
      {"empty", empty, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(service().GetFullScenarioByID(Guard(), c.id)), c.outcome);
    EXPECT_EQ(Outcome(service().CheckScenarioByID(Guard(), c.id)), c.outcome);
  }
  Result<std::vector<Finding>> nothing = service().CheckScenarioByID(Guard(), empty);
  ASSERT_THAT(nothing, IsOk());
  EXPECT_THAT(KindsAndCodes(*nothing), ElementsAre(Pair("empty_story", "")));
}

TEST_F(ScenarioCheckServiceTest, AStoreThatCannotBeAskedFailsTheCheckInsteadOfMakingFilesMissing) {
  PutFile("here.png");
  const std::int64_t id = NewScenario();
  SetStored(id, Broken());

  // A real store that refuses the caller: the first lookup fails the call, and nothing more
  // is asked of it.
  auto client = s3::Client::Create(
      s3::Config{.endpoint = Server()->Endpoint(), .access_key_id = kAccessKey, .secret_access_key = "wrong"});
  ASSERT_THAT(client, IsOk());
  file_storage::storage refusing(std::move(*client), bucket_);
  FaultyStore counting(refusing);
  Result<std::vector<Finding>> refused = ServiceOn(counting)->CheckScenarioByID(Guard(), id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              ::testing::StartsWith("не удалось проверить файл \"here.png\": operation error S3: HeadObject, "
                                    "https response error StatusCode: 403"));
  EXPECT_THAT(counting.lookups(), ElementsAre(Pair("here.png", 1)));

  // A story with no stored file reference needs no store at all.
  story::Story no_files = Broken();
  no_files.Places[0].Image.clear();
  no_files.Places[0].Applications.clear();
  SetStored(id, no_files);
  Result<std::vector<Finding>> checked = ServiceOn(counting)->CheckScenarioByID(Guard(), id);
  ASSERT_THAT(checked, IsOk());
  EXPECT_EQ(checked->size(), 4u);
}

TEST_F(ScenarioCheckServiceTest, AReferenceUnderTheFileDomainNamesTheObjectAfterIt) {
  PutFile("here.png");
  const std::int64_t id = NewScenario();
  story::Story s;
  s.Places = {MakePlace("1", "Здесь", "/files/here.png"), MakePlace("2", "Нет", "/files/gone.png")};
  SetStored(id, s);
  FaultyStore counting(store());
  Result<std::vector<Finding>> findings = ServiceOn(counting, "/files/")->CheckScenarioByID(Guard(), id);
  ASSERT_THAT(findings, IsOk());
  EXPECT_THAT(KindsAndCodes(*findings), ElementsAre(Pair("missing_file", "2")));
  EXPECT_THAT(counting.lookups(), ElementsAre(Pair("gone.png", 1), Pair("here.png", 1)));
}

}  // namespace
}  // namespace quillmoor::scenarios_service::test
