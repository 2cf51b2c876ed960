/*
 * Checks the conversions between the server's own records and the protobuf messages of its API.
 * Times go both ways, the map functions turn views into messages, and the convert functions turn
 * incoming messages into story types while formatting their texts. Sample views come from small
 * builders that several tests share. A nested message is compared with the result of its own
 * mapper, whose fields have a test of their own. Many checks also read the JSON, where absent,
 * null and empty values can be told apart.
 */
#include "internal/app/mapping.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "cmd/quillmoor_server/front/marshalers.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::app {
namespace {

using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOkAndHolds;
using std::chrono::microseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian, UTC).
repos::Timestamp At(int y, unsigned m, unsigned d, std::int64_t us_of_day = 0) {
  const std::chrono::sys_days day = std::chrono::year{y} / m / d;
  // us_of_day counts from midnight UTC, so 86'400'000'000 - 1 is the last microsecond of the day.
  return repos::Timestamp(day) + microseconds(us_of_day);
}

// Sets both parts without checking them, so that the tests can also build timestamps no valid
// message would hold.
google::protobuf::Timestamp Proto(std::int64_t s, std::int32_t n) {
  google::protobuf::Timestamp t;
  t.set_seconds(s);
  t.set_nanos(n);
  return t;
}

// Prints a message through the server's own JSON writer. With emit_unpopulated, empty strings and
// absent submessages are written too, so a test can look for them. A failed conversion is reported
// and gives an empty string, so the caller still has a value to search.
std::string Json(const google::protobuf::Message& m) {
  Result<std::string> json = front::MessageToJson(m, front::JsonWriteOptions{.emit_unpopulated = true});
  EXPECT_TRUE(json.has_value());
  return json.value_or("");
}

// Shows the differing fields when a comparison fails. ReportDifferencesToString has to come before
// Compare, because the text is gathered during the comparison.
MATCHER_P(EqualsProto, want, "") {
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  if (differ.Compare(arg, want)) return true;
  *result_listener << diff;
  return false;
}

// ---- time ----

TEST(TimestampToProto, WholeSecondsFloorAndNanosWithinTheSecond) {
  // Nanos count forwards from the second, also before 1970, so the seconds must round down. One
  // microsecond before the epoch is second -1 plus 999'999'000 ns; plain integer division would
  // give second 0 and a negative remainder.
  struct Case {
    const char* name;
    repos::Timestamp in;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // The 1969 case shows the rounding with a real date: 165 days before the epoch is -14'256'000 s,
  // and 20:17:40 adds 73'060, giving -14'182'940 with a quarter of a second on top.
  const Case cases[] = {
      {"epoch (the zero point of a record)", repos::Timestamp{}, 0, 0},
      {"one microsecond after", repos::Timestamp(microseconds(1)), 0, 1000},
      {"one microsecond before", repos::Timestamp(microseconds(-1)), -1, 999'999'000},
      {"half a second before", repos::Timestamp(microseconds(-500'000)), -1, 500'000'000},
      {"whole second before", repos::Timestamp(seconds(-1)), -1, 0},
      {"1969-07-20 20:17:40.25", At(1969, 7, 20, (20 * 3600 + 17 * 60 + 40) * 1'000'000LL + 250'000), -14182940,
       250'000'000},
      {"2024-02-29 12:00:00.123456", At(2024, 2, 29, 12 * 3600 * 1'000'000LL + 123'456), 1709208000, 123'456'000},
      {"0001-01-01", At(1, 1, 1), -62135596800, 0},
      {"9999-12-31 23:59:59.999999", At(9999, 12, 31, 86'400'000'000LL - 1), 253402300799, 999'999'000},
  };
  // The way back gives exactly the input, because each case is a whole number of microseconds and
  // nothing is cut off.
  for (const Case& c : cases) {
    const google::protobuf::Timestamp got = TimestampToProto(c.in);
    EXPECT_EQ(got.seconds(), c.seconds) << c.name;
    EXPECT_EQ(got.nanos(), c.nanos) << c.name;
    EXPECT_THAT(TimestampFromProto(got), IsOkAndHolds(c.in)) << c.name << ": round trip";
  }
}

// Seconds -1 with 500'000'000 ns must read as half a second before midnight. A writer that put the
// sign on the fraction would show another time.
TEST(TimestampToProto, WritesTimesBefore1970InJson) {
  pb::User user;
  *user.mutable_created_at() = TimestampToProto(repos::Timestamp(microseconds(-500'000)));
  EXPECT_THAT(Json(user), HasSubstr(R"("createdAt":"1969-12-31T23:59:59.500Z")"));
}

// Both ends of the range are included. Nanoseconds are cut to whole microseconds within the
// second, which always rounds towards the past: second -1 with 999'999'999 ns is -1'000'000 +
// 999'999 = -1 microsecond, not 0.
TEST(TimestampFromProto, TakesTheRangeOfTheDatabaseAndRefusesTheRest) {
  constexpr std::int64_t kMin = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  struct Ok {
    google::protobuf::Timestamp in;
    repos::Timestamp want;
  };
  const Ok ok[] = {
      {Proto(0, 0), repos::Timestamp{}},
      {Proto(kMin, 0), At(1, 1, 1)},
      {Proto(kMax, 999'999'999), At(9999, 12, 31, 86'400'000'000LL - 1)},  // below a microsecond dropped
      {Proto(-1, 999'999'999), repos::Timestamp(microseconds(-1))},        // towards the past
      {Proto(0, 1'500), repos::Timestamp(microseconds(1))},
      {Proto(0, 999), repos::Timestamp{}},
  };
  for (const Ok& c : ok) EXPECT_THAT(TimestampFromProto(c.in), IsOkAndHolds(c.want)) << c.in.DebugString();

  // Nanos outside 0 to 999'999'999 are refused, not carried into the seconds, even when the sum
  // would be a valid time. The extreme seconds would overflow 64 bits when multiplied into
  // microseconds, so the range has to be checked before the multiplication.
  const google::protobuf::Timestamp refused[] = {
      Proto(kMin - 1, 999'999'999),  // 0000-12-31T23:59:59.999999999Z
      Proto(kMax + 1, 0),            // 10000-01-01
      Proto(0, -1),
      Proto(0, 1'000'000'000),
      Proto(kMin, -1),
      Proto(std::numeric_limits<std::int64_t>::min(), 0),
      Proto(std::numeric_limits<std::int64_t>::max(), 999'999'999),
      Proto(9'223'372'036'854, 0),  // past the year 2262 of a nanosecond clock, beyond 9999 too
      Proto(0, std::numeric_limits<std::int32_t>::min()),
      Proto(0, std::numeric_limits<std::int32_t>::max()),
  };
  for (const google::protobuf::Timestamp& t : refused) {
    const Result<repos::Timestamp> got = TimestampFromProto(t);
    EXPECT_THAT(got, FailsWith(ErrTimestampOutOfRange)) << t.DebugString();
    // EXPECT_THAT does not stop the test, so the guard keeps error() from being read on a result
    // that wrongly holds a value.
    if (!got) {
      EXPECT_EQ(got.error().GetCode(), Code::kInvalidArgument);
    }
  }
  // Year 2300 lies inside the range although a nanosecond clock could not hold it.
  EXPECT_THAT(TimestampFromProto(Proto(10'413'792'000, 0)), IsOkAndHolds(At(2300, 1, 1)));
}

// ---- output mappings ----

template <typename T>
T Named(std::string code, std::string name) {
  // Works for a type with Code and Name members and leaves its other fields at their defaults,
  // which spares the caller from spelling them out.
  T out;
  out.Code = std::move(code);
  out.Name = std::move(name);
  return out;
}

// The first place fills each kind of field, the second has just a code and a name, and the second
// question is empty. Together they show that values are copied and that sparse or empty items are
// not dropped. The door has two keys so that their order can be checked.
story::Story FullStory() {
  return story::Story{
      .Introduction = story::Introduction{.Text = "Ночь.", .Audio = "https://f/intro.mp3"},
      .Places = {story::Place{.Code = "1",
                              .Name = "Холл",
                              .Text = "Тихо.",
                              .Image = "https://f/hall.png",
                              .Hidden = true,
                              .Applications = {{.Name = "Письмо", .Image = "https://f/l.pdf", .FileType = "pdf"},
                                               {.Name = "Фото", .Image = "https://f/p.png", .FileType = ""}},
                              .Doors = {{.Code = "2", .Name = "Дверь", .Keys = {{.Name = "Ключ"}, {.Name = "Код"}}}},
                              .Keys = {{.Name = "Ключ"}}},
                 Named<story::Place>("2", "Кабинет")},
      .Questions = {{.Code = "q1", .Text = "Кто?", .Answer = "Дворецкий"}, {}},
  };
}

// The size checks use ASSERT because the lines after them index into the lists; a missing item
// must end the test before that.
TEST(MapStory, CopiesEveryFieldInOrderAndKeepsAnEmptyQuestion) {
  const pb::Story got = mapStory(FullStory());
  ASSERT_TRUE(got.has_introduction());
  EXPECT_EQ(got.introduction().text(), "Ночь.");
  EXPECT_EQ(got.introduction().audio(), "https://f/intro.mp3");
  ASSERT_EQ(got.places_size(), 2);
  const pb::Place& hall = got.places(0);
  EXPECT_EQ(hall.code(), "1");
  EXPECT_EQ(hall.name(), "Холл");
  EXPECT_EQ(hall.text(), "Тихо.");
  EXPECT_EQ(hall.image(), "https://f/hall.png");
  EXPECT_TRUE(hall.hidden());
  ASSERT_EQ(hall.applications_size(), 2);
  EXPECT_EQ(hall.applications(0).name(), "Письмо");
  EXPECT_EQ(hall.applications(0).image(), "https://f/l.pdf");
  EXPECT_EQ(hall.applications(0).file_type(), "pdf");
  EXPECT_EQ(hall.applications(1).name(), "Фото");
  ASSERT_EQ(hall.doors_size(), 1);
  EXPECT_EQ(hall.doors(0).code(), "2");
  EXPECT_EQ(hall.doors(0).name(), "Дверь");
  ASSERT_EQ(hall.doors(0).keys_size(), 2);
  EXPECT_EQ(hall.doors(0).keys(1).name(), "Код");
  ASSERT_EQ(hall.keys_size(), 1);
  EXPECT_EQ(hall.keys(0).name(), "Ключ");
  EXPECT_EQ(got.places(1).code(), "2");
  ASSERT_EQ(got.questions_size(), 2);
  EXPECT_EQ(got.questions(0).code(), "q1");
  EXPECT_EQ(got.questions(0).text(), "Кто?");
  EXPECT_EQ(got.questions(0).answer(), "Дворецкий");
  EXPECT_THAT(got.questions(1), EqualsProto(pb::Question()));
  // The closing brackets are part of the expected text: the empty question has to be the last
  // item, written with all three keys.
  EXPECT_THAT(Json(got), HasSubstr(R"({"code":"","text":"","answer":""}]})"));
  // The key is in snake case here, while the times are written in camel case, such as createdAt.
  // Clients read these exact names.
  EXPECT_THAT(Json(got), HasSubstr(R"("file_type":"pdf")"));
}

// An absent introduction and one with empty fields are two states. The first is written as null in
// the JSON, so the mapper must not create the message merely by touching it.
TEST(MapStory, WithoutIntroductionLeavesItAbsent) {
  story::Story s = FullStory();
  s.Introduction.reset();
  const pb::Story got = mapStory(s);
  EXPECT_FALSE(got.has_introduction());
  EXPECT_THAT(Json(got), HasSubstr(R"("introduction":null)"));
  // An introduction that is present with empty fields stays present.
  s.Introduction = story::Introduction{};
  EXPECT_TRUE(mapStory(s).has_introduction());
}

// The roles are given in an order that is not alphabetical, so sorting them would fail the test.
TEST(MapUser, CopiesFieldsRolesInOrderAndAlwaysTheSignUpTime) {
  const repos::User user{.ID = 7,
                         .Username = "ann",
                         .Email = "a@x.ru",
                         .PasswordHash = "secret-hash",
                         .Roles = {"user", "admin", "author"},
                         .IsActive = true,
                         .CreatedAt = {}};
  const pb::User got = mapUser(user);
  EXPECT_EQ(got.id(), 7);
  EXPECT_EQ(got.username(), "ann");
  EXPECT_EQ(got.email(), "a@x.ru");
  EXPECT_THAT(got.roles(), testing::ElementsAre("user", "admin", "author"));
  EXPECT_TRUE(got.is_active());
  EXPECT_TRUE(got.has_created_at());  // the zero point is still converted
  EXPECT_THAT(Json(got), HasSubstr(R"("createdAt":"1970-01-01T00:00:00Z")"));
  // Looks for the value, not for a key, so the hash is caught under whatever field it might be
  // written.
  EXPECT_THAT(Json(got), Not(HasSubstr("secret-hash")));
}

// Leaves the description, image, story, author and publication time unset for tests to fill in.
// The two times differ by a day, so swapping them in the mapper is noticed.
scenarios_service::Scenario ListScenario() {
  scenarios_service::Scenario view;
  view.ID = 12;
  view.Name = "Особняк";
  view.Status = "draft";
  view.UpdatedAt = At(2025, 1, 2);
  view.CreatedAt = At(2025, 1, 1);
  return view;
}

// Absent and empty must stay apart. An absent description leaves no key at all, even though Json
// asks for unpopulated fields, while an empty one is written as an empty string.
TEST(MapScenario, OptionalFieldsPresentExactlyWhenTheViewHasThem) {
  struct Case {
    const char* name;
    std::optional<std::string> description;
    std::optional<std::string> image;
    const char* want_in_json;   // nullptr: the key must be absent
    const char* image_in_json;  // nullptr: the key must be absent
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, nullptr, nullptr},
      {"present but empty", std::string(), std::string(), R"("description":"")", R"("image":"")"},
      {"with text", std::string("Тайна"), std::string("https://f/c.png"), R"("description":"Тайна")",
       R"("image":"https://f/c.png")"},
  };
  for (const Case& c : cases) {
    scenarios_service::Scenario view = ListScenario();
    view.Description = c.description;
    view.Image = c.image;
    const pb::Scenario got = mapScenario(view);
    EXPECT_EQ(got.has_description(), c.description.has_value()) << c.name;
    EXPECT_EQ(got.has_image(), c.image.has_value()) << c.name;
    const std::string json = Json(got);
    if (c.want_in_json != nullptr) {
      EXPECT_THAT(json, HasSubstr(c.want_in_json)) << c.name;
    } else {
      EXPECT_THAT(json, Not(HasSubstr(R"("description")"))) << c.name;
    }
    if (c.image_in_json != nullptr) {
      EXPECT_THAT(json, HasSubstr(c.image_in_json)) << c.name;
    } else {
      EXPECT_THAT(json, Not(HasSubstr(R"("image")"))) << c.name;
    }
  }
}

TEST(MapScenario, StoryAuthorAndTimes) {
  scenarios_service::Scenario view = ListScenario();
  view.IsDeleted = true;
  pb::Scenario got = mapScenario(view);
  EXPECT_EQ(got.id(), 12);
  EXPECT_EQ(got.name(), "Особняк");
  EXPECT_EQ(got.status(), "draft");
  // Here the unset parts are tested first; the same view is filled in further down and mapped
  // again.
  EXPECT_FALSE(got.has_story());
  EXPECT_FALSE(got.has_author());
  EXPECT_FALSE(got.has_published_at());
  EXPECT_EQ(got.created_at().seconds(), TimestampToProto(At(2025, 1, 1)).seconds());
  EXPECT_EQ(got.updated_at().seconds(), TimestampToProto(At(2025, 1, 2)).seconds());
  // An absent submessage keeps its key with the value null, unlike the optional strings of the
  // test above, whose keys disappear.
  EXPECT_THAT(Json(got), HasSubstr(R"("story":null)"));
  EXPECT_THAT(Json(got), HasSubstr(R"("author":null)"));

  view.Story = FullStory();
  // Only the id and username are set, so CreatedAt stays at the epoch. The expected year 1 shows
  // that the mapper does not convert that field for an author, as mapUser does for a user.
  view.Author = repos::User();
  view.Author->ID = 3;
  view.Author->Username = "bob";
  view.PublishedAt = repos::Timestamp{};  // published at the epoch is still a publication
  got = mapScenario(view);
  // Comparing with mapStory proves that the whole story passes through; its single fields are
  // checked in the MapStory test.
  EXPECT_THAT(got.story(), EqualsProto(mapStory(FullStory())));
  EXPECT_EQ(got.author().id(), 3);
  EXPECT_EQ(got.author().username(), "bob");
  // The author's sign-up time is not known: the zero point, not the epoch.
  EXPECT_EQ(got.author().created_at().seconds(), -62135596800);
  EXPECT_THAT(Json(got.author()), HasSubstr(R"("createdAt":"0001-01-01T00:00:00Z")"));
  EXPECT_TRUE(got.has_published_at());
  EXPECT_THAT(Json(got), HasSubstr(R"("publishedAt":"1970-01-01T00:00:00Z")"));
  EXPECT_THAT(Json(got), Not(HasSubstr("deleted")));
}

// The fields hold values other than their defaults, so a field that the mapper forgets shows up as
// 0 or an empty string.
game_service::Team TeamView() {
  return game_service::Team{.ID = 41,
                            .Name = "Сыщики",
                            .Status = "run",
                            .Password = "pw-123",
                            .ActionsCount = 5,
                            .Applications = {{.Name = "Письмо", .Image = "https://f/l.pdf", .FileType = "pdf"}}};
}

// The password is part of the message, so the team's view has to bring it along as it is.
TEST(MapTeams, CopiesEveryField) {
  const pb::Team got = mapTeams(TeamView());
  EXPECT_EQ(got.id(), 41);
  EXPECT_EQ(got.name(), "Сыщики");
  EXPECT_EQ(got.status(), "run");
  EXPECT_EQ(got.password(), "pw-123");
  EXPECT_EQ(got.actions_count(), 5);
  ASSERT_EQ(got.applications_size(), 1);
  EXPECT_EQ(got.applications(0).name(), "Письмо");
  EXPECT_EQ(got.applications(0).image(), "https://f/l.pdf");
  EXPECT_EQ(got.applications(0).file_type(), "pdf");
}

// Sets no times, scenario or teams. StartAt therefore stays at the epoch, which the next test
// expects to find in the JSON.
game_service::Game GameView() {
  game_service::Game view;
  view.ID = 9;
  view.Name = "Вечер";
  view.Status = "draft";
  return view;
}

// The planned start is not optional and is written even at the zero point, while the real start
// and end depend on whether the view has them. The case before 1970 shows that a negative time
// still counts as set.
TEST(MapGame, StartAtAlwaysAndStartedEndedOnlyWhenSet) {
  struct Case {
    const char* name;
    std::optional<repos::Timestamp> started;
    std::optional<repos::Timestamp> ended;
  };
  const Case cases[] = {
      {"not started", std::nullopt, std::nullopt},
      {"running", At(2025, 5, 1, 1), std::nullopt},
      {"finished", At(2025, 5, 1), At(2025, 5, 2)},
      {"before 1970", At(1960, 1, 1), At(1969, 12, 31, 86'400'000'000LL - 1)},
  };
  for (const Case& c : cases) {
    game_service::Game view = GameView();
    view.StartedAt = c.started;
    view.EndedAt = c.ended;
    const pb::Game got = mapGame(view);
    EXPECT_TRUE(got.has_start_at()) << c.name;
    EXPECT_EQ(got.has_started_at(), c.started.has_value()) << c.name;
    EXPECT_EQ(got.has_ended_at(), c.ended.has_value()) << c.name;
    // The time is read only where the case has one, since dereferencing an empty optional is
    // undefined.
    if (c.started) {
      EXPECT_THAT(got.started_at(), EqualsProto(TimestampToProto(*c.started))) << c.name;
    }
    if (c.ended) {
      EXPECT_THAT(got.ended_at(), EqualsProto(TimestampToProto(*c.ended))) << c.name;
    }
    const std::string json = Json(got);
    EXPECT_THAT(json, HasSubstr(R"("startAt":"1970-01-01T00:00:00Z")")) << c.name;
    // An unset time leaves no key in the JSON, whereas an absent scenario is written as null. The
    // name startAt does not contain startedAt, so the planned start cannot satisfy this search.
    EXPECT_EQ(json.find("startedAt") != std::string::npos, c.started.has_value()) << c.name << json;
    EXPECT_EQ(json.find("endedAt") != std::string::npos, c.ended.has_value()) << c.name << json;
  }
}

// The second team has nothing but its id, which is enough to prove that the teams keep their order
// and that a sparse one is not skipped.
TEST(MapGame, CopiesFieldsScenarioWithoutStoryAndTeamsInOrder) {
  game_service::Game view = GameView();
  view.Description = "Игра";
  view.StartAt = At(2026, 3, 1);
  view.Status = "run";
  view.Scenario = ListScenario();
  game_service::Team second;
  second.ID = 42;
  view.Teams = {TeamView(), second};
  const pb::Game got = mapGame(view);
  EXPECT_EQ(got.id(), 9);
  EXPECT_EQ(got.name(), "Вечер");
  EXPECT_EQ(got.description(), "Игра");
  EXPECT_EQ(got.status(), "run");
  EXPECT_THAT(got.start_at(), EqualsProto(TimestampToProto(At(2026, 3, 1))));
  EXPECT_THAT(got.scenario(), EqualsProto(mapScenario(ListScenario())));
  ASSERT_EQ(got.teams_size(), 2);
  EXPECT_THAT(got.teams(0), EqualsProto(mapTeams(TeamView())));
  EXPECT_EQ(got.teams(1).id(), 42);

  // Removes the scenario from an otherwise complete game: the message field becomes absent and the
  // JSON shows null.
  view.Scenario.reset();
  EXPECT_FALSE(mapGame(view).has_scenario());
  EXPECT_THAT(Json(mapGame(view)), HasSubstr(R"("scenario":null)"));
}

TEST(MapAnswers, AnswerAndAnswerSheetWithScoreOnlyWhenScored) {
  // The view's Text becomes the message field answer, so the two sides use different names for the
  // same value.
  const pb::Answer answer = mapAnswer({.QuestionCode = "q1", .Text = "Дворецкий"});
  EXPECT_EQ(answer.questioncode(), "q1");
  EXPECT_EQ(answer.answer(), "Дворецкий");

  // The scores cover a normal value, none, zero and the lowest 32-bit number. That last one is
  // written as a subtraction because 2147483648 does not fit an int, so its negation would have a
  // wider type.
  const game_service::TeamAnswers sheet{.Team = TeamView(),
                                        .Answers = {{.QuestionCode = "q1", .Text = "Дворецкий", .Score = 3},
                                                    {.QuestionCode = "q2", .Text = "", .Score = std::nullopt},
                                                    {.QuestionCode = "q3", .Text = "Садовник", .Score = 0},
                                                    {.QuestionCode = "q4", .Text = "x", .Score = -2147483647 - 1}}};
  const pb::TeamAnswers got = mapTeamAnswers(sheet);
  EXPECT_THAT(got.team(), EqualsProto(mapTeams(TeamView())));
  ASSERT_EQ(got.answers_size(), 4);
  EXPECT_EQ(got.answers(0).questioncode(), "q1");
  EXPECT_EQ(got.answers(0).answer(), "Дворецкий");
  EXPECT_TRUE(got.answers(0).has_score());
  EXPECT_EQ(got.answers(0).score(), 3);
  EXPECT_FALSE(got.answers(1).has_score());
  EXPECT_TRUE(got.answers(2).has_score());  // a score of 0 is a score
  EXPECT_EQ(got.answers(2).score(), 0);
  EXPECT_EQ(got.answers(3).score(), std::numeric_limits<std::int32_t>::min());
  const std::string json = Json(got);
  // The object closes right after the answer: a missing score leaves neither a null nor a 0
  // behind, while the scored zero in the next check is written out.
  EXPECT_THAT(json, HasSubstr(R"({"questionCode":"q2","answer":""})"));
  EXPECT_THAT(json, HasSubstr(R"({"questionCode":"q3","answer":"Садовник","score":0})"));
}

// ---- team-play request ids ----

// The team id of the play requests is 64-bit; the JSON front reads it exactly also above 2^53
// (where a double would round), from a string and from a number, and the handlers pass it on.
TEST(TeamPlayIds, SixtyFourBitIdsAboveTwoToThe53ArriveUnchanged) {
  // The first id is 2^53 + 1, the smallest positive whole number a double cannot hold; it would
  // come back as ...992. The others lie at or next to the ends of the 64-bit range, with 1 as the
  // plain case.
  const std::int64_t ids[] = {9'007'199'254'740'993, std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::int64_t>::min() + 1, 1};
  for (const std::int64_t id : ids) {
    // Each id is sent once in quotes and once as a bare number, and both forms must give the same
    // value.
    for (const std::string& json : {R"({"id":")" + std::to_string(id) + R"(","password":"p"})",
                                    R"({"id":)" + std::to_string(id) + R"(,"password":"p"})"}) {
      pb::GetTeamStoryReq req;
      ASSERT_TRUE(front::JsonToMessage(json, &req).has_value()) << json;
      EXPECT_EQ(req.id(), id) << json;
    }
    // On the way out the id is put in quotes, so a reader that keeps numbers as doubles does not
    // round it.
    pb::AddTeamActionReq req;
    req.set_id(id);
    EXPECT_THAT(Json(req), HasSubstr(R"("id":")" + std::to_string(id) + R"(")"));
  }
}

// ---- input conversions ----

TEST(ConvertPlace, FormatsNamesAndTextsButNeverCodesImagesOrFileTypes) {
  // The same leading space and dashes are put into several fields to show which ones are
  // formatted. As a name, " --Вход" is trimmed and gets a long dash; as a code it stays as it
  // came, spaces included.
  const formatter_utils::Formatter f;
  pb::Place in;
  in.set_code(" --Вход");
  in.set_name(" --Вход");
  in.set_text("Холл.\n--Кто здесь?");
  in.set_image(" --img.png");
  in.set_hidden(true);
  pb::Application* app = in.add_applications();
  app->set_name("  --Письмо ");
  app->set_image(" a.pdf ");
  app->set_file_type(" pdf");
  pb::Door* door = in.add_doors();
  door->set_code(" --2");
  door->set_name(" --Дверь ");
  door->add_keys()->set_name(" --Ключ");
  in.add_keys()->set_name(" Код ");
  // A key with an empty name must come through as an item of its own, so the list keeps its
  // length.
  in.add_keys()->set_name("");

  const story::Place got = convertPlace(in, f);
  // In the multi-line text, the line after the break is indented by four spaces, and its leading
  // dashes become one long dash.
  const story::Place want{
      .Code = " --Вход",
      .Name = "—Вход",
      .Text = "Холл.\n    —Кто здесь?",
      .Image = " --img.png",
      .Hidden = true,
      .Applications = {{.Name = "—Письмо", .Image = " a.pdf ", .FileType = " pdf"}},
      .Doors = {{.Code = " --2", .Name = "—Дверь", .Keys = {{.Name = "—Ключ"}}}},
      .Keys = {{.Name = "Код"}, {.Name = ""}},
  };
  // Compares the whole place at once, so a field that is formatted by mistake fails just like one
  // that is lost.
  EXPECT_EQ(got, want);
  // Ties the name to FormatString, so a change in the formatter's rules for single strings is
  // expected to reach names too.
  EXPECT_EQ(got.Name, f.FormatString(" --Вход"));
  EXPECT_EQ(convertPlace(pb::Place(), f), story::Place{});
}

TEST(ConvertLists, ApplicationsDoorsAndKeysKeepOrder) {
  const formatter_utils::Formatter f;
  google::protobuf::RepeatedPtrField<pb::Application> apps;
  // The names are out of alphabetical order and the last is empty, so sorting or dropping items
  // would be visible.
  for (const char* name : {"--Б", "А", ""}) apps.Add()->set_name(name);
  const std::vector<story::Application> got_apps = convertApplications(apps, f);
  ASSERT_EQ(got_apps.size(), 3u);
  EXPECT_EQ(got_apps[0].Name, "—Б");
  EXPECT_EQ(got_apps[1].Name, "А");
  EXPECT_EQ(got_apps[2], story::Application{});

  google::protobuf::RepeatedPtrField<pb::Key> keys;
  for (const char* name : {"в", " --б ", "а"}) keys.Add()->set_name(name);
  EXPECT_EQ(convertKeys(keys, f), (std::vector<story::Key>{{"в"}, {"—б"}, {"а"}}));
  EXPECT_TRUE(convertKeys({}, f).empty());

  pb::Door door;
  // Dashes inside a code stay as well. The expected name is taken from FormatString, so the test
  // fixes which function handles a door name with a line break, not what that function makes of
  // it.
  door.set_code("A--B");
  door.set_name("Путь\nдальше");
  EXPECT_EQ(convertDoor(door, f), (story::Door{.Code = "A--B", .Name = f.FormatString("Путь\nдальше"), .Keys = {}}));
}

TEST(ConvertIntroduction, NoneForAbsentOrEmptyElseFormatted) {
  const formatter_utils::Formatter f;
  struct Case {
    const char* name;
    bool present;
    const char* text;
    const char* audio;
    std::optional<story::Introduction> want;
  };
  // Emptiness is judged on the raw fields, before formatting. A text of one space therefore gives
  // an introduction, although its formatted text is empty, while two empty fields give none. Audio
  // alone is enough to keep it.
  const Case cases[] = {
      {"absent", false, "", "", std::nullopt},
      {"empty text and audio", true, "", "", std::nullopt},
      {"empty text, audio", true, "", "https://f/a.mp3", story::Introduction{.Text = "", .Audio = "https://f/a.mp3"}},
      {"text, no audio", true, " Ночь.\n--Кто?", "", story::Introduction{.Text = "Ночь.\n    —Кто?", .Audio = ""}},
      {"white-space text", true, " ", "", story::Introduction{.Text = "", .Audio = ""}},
      {"audio kept as is", true, "a", " --x.mp3 ", story::Introduction{.Text = "a", .Audio = " --x.mp3 "}},
  };
  for (const Case& c : cases) {
    pb::Introduction in;
    in.set_text(c.text);
    in.set_audio(c.audio);
    // A null pointer stands for a message that was not sent.
    EXPECT_EQ(convertIntroduction(c.present ? &in : nullptr, f), c.want) << c.name;
  }
}

TEST(ConvertQuestion, TextAndAnswerAreMultiLineTextsAndTheCodeStays) {
  const formatter_utils::Formatter f;
  // Only a null pointer means that there is no question.
  EXPECT_EQ(convertQuestion(nullptr, f), std::nullopt);

  pb::Question empty;
  // An empty question is kept as an empty record, unlike an empty introduction, which is dropped.
  EXPECT_EQ(convertQuestion(&empty, f), story::Question{});

  pb::Question in;
  in.set_code(" --q1 ");
  in.set_text("  Кто?\n--Он.");
  in.set_answer("Дворецкий\n--Он взял ключ.\nи ушёл ");
  // The answer follows the same multi-line rules as the text: the later lines are indented, with
  // or without dashes, and the space at the very end is removed. The code keeps its spaces and
  // dashes.
  EXPECT_EQ(convertQuestion(&in, f),
            (story::Question{
                .Code = " --q1 ", .Text = "Кто?\n    —Он.", .Answer = "Дворецкий\n    —Он взял ключ.\n    и ушёл"}));
}

}  // namespace
}  // namespace quillmoor::app
