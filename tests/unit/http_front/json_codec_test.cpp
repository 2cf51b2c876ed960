// The JSON mapping of the front on the real API messages: order, zero values, presence, 64-bit
// integers, timestamps, and what the decoder accepts and refuses.
#include "cmd/quillmoor_server/front/marshalers.h"

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <string>

#include "google/api/httpbody.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/platform/text.h"
#include "main.pb.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

namespace api = brindle::quillmoor_server;
using ::quillmoor::test::IsOk;

// kAll also writes fields that hold their default, kSet drops them; most tests compare the same
// message under both.
constexpr JsonWriteOptions kAll{.emit_unpopulated = true};
constexpr JsonWriteOptions kSet{.emit_unpopulated = false};

// A failed conversion is recorded as a test failure and gives empty text, so tests that expect a
// refusal call MessageToJson themselves.
std::string Json(const google::protobuf::Message& m, JsonWriteOptions o) {
  auto out = MessageToJson(m, o);
  EXPECT_THAT(out, IsOk());
  return out.value_or("");
}

// Sets only a few fields at each level, so the same message shows defaults being filled in under
// kAll and left out under kSet, down into the nested lists.
api::GetTeamStoryRsp StoryAnswer() {
  api::GetTeamStoryRsp rsp;
  auto* story = rsp.mutable_story();
  story->add_places()->set_code("A");
  story->add_questions()->set_code("q1");
  auto* game = rsp.mutable_game();
  game->set_id(3);
  game->set_status("run");
  // 1704164645 is 2024-01-02T03:04:05Z, the time that the expected texts spell out.
  game->mutable_start_at()->set_seconds(1704164645);
  return rsp;
}

TEST(JsonCodec, WritesEveryFieldInDeclarationOrderWithZeroValuesAndNulls) {
  // In an empty message a string becomes "" but an unset message field becomes null, not an empty
  // object.
  EXPECT_EQ(Json(api::GetTeamStoryRsp(), kAll), R"({"error":"","story":null,"game":null})");
  // Story declares introduction (number 2) before places (number 1).
  EXPECT_EQ(Json(StoryAnswer(), kAll),
            R"({"error":"","story":{"introduction":null,"places":[{"code":"A","name":"","text":"","image":"",)"
            R"("hidden":false,"applications":[],"doors":[],"keys":[]}],"questions":[{"code":"q1","text":"",)"
            R"("answer":""}]},"game":{"id":3,"name":"","description":"","startAt":"2024-01-02T03:04:05Z",)"
            R"("status":"run","scenario":null,"teams":[]}})");
}

TEST(JsonCodec, LeavesOutAbsentOptionalFieldsAndWritesPresentOnes) {
  api::Game game;
  EXPECT_EQ(Json(game, kAll),
            R"({"id":0,"name":"","description":"","startAt":null,"status":"","scenario":null,"teams":[]})");
  // The mutable call alone makes the field present, so a zero timestamp is written as the epoch.
  // Before it, startedAt was missing even under kAll, while the plain startAt was null.
  game.mutable_started_at()->set_seconds(0);
  EXPECT_EQ(Json(game, kAll),
            R"({"id":0,"name":"","description":"","startAt":null,"status":"","scenario":null,"teams":[],)"
            R"("startedAt":"1970-01-01T00:00:00Z"})");

  api::AnswerScore score;
  score.set_questioncode("q");
  EXPECT_EQ(Json(score, kAll), R"({"questionCode":"q","answer":""})");
  score.set_score(0);  // present although zero
  EXPECT_EQ(Json(score, kAll), R"({"questionCode":"q","answer":"","score":0})");
  // Presence decides, not the value: the score of 0 stays because it was set, and the empty answer
  // goes.
  EXPECT_EQ(Json(score, kSet), R"({"questionCode":"q","score":0})");

  api::Scenario scenario;
  EXPECT_EQ(Json(scenario, kAll),
            R"({"id":0,"name":"","story":null,"status":"","author":null,"updatedAt":null,"createdAt":null,)"
            R"("publishedAt":null})");
  // Setting an optional text to "" makes it present, so it now appears although its value did not
  // change.
  scenario.set_description("");
  EXPECT_NE(Json(scenario, kAll).find(R"("description":"")"), std::string::npos);
}

TEST(JsonCodec, WithoutUnpopulatedFieldsWritesOnlyWhatIsSet) {
  EXPECT_EQ(Json(api::GetTeamStoryRsp(), kSet), "{}");
  EXPECT_EQ(Json(StoryAnswer(), kSet), R"({"story":{"places":[{"code":"A"}],"questions":[{"code":"q1"}]},)"
                                       R"("game":{"id":3,"startAt":"2024-01-02T03:04:05Z","status":"run"}})");
  api::UploadScenarioArchiveRsp rsp;
  rsp.set_id(12);
  EXPECT_EQ(Json(rsp, kSet), R"({"id":12})");
  // check was never touched, so it is left out even here; adding a finding below makes it present.
  EXPECT_EQ(Json(rsp, kAll), R"({"error":"","id":12})");
  api::ScenarioFinding* finding = rsp.mutable_check()->add_findings();
  finding->set_kind("door_to_nowhere");
  finding->set_code("A");
  EXPECT_EQ(Json(rsp, kAll),
            R"({"error":"","id":12,"check":{"findings":[{"kind":"door_to_nowhere","code":"A","message":""}]}})");
  rsp.clear_check();
  google::rpc::Status st;
  // The same rules hold for a message from outside the API: the empty details list shows only
  // under kAll.
  st.set_code(16);
  st.set_message("invalid token");
  EXPECT_EQ(Json(st, kAll), R"({"code":16,"message":"invalid token","details":[]})");
  EXPECT_EQ(Json(st, kSet), R"({"code":16,"message":"invalid token"})");
}

TEST(JsonCodec, WritesSixtyFourBitIntegersAsStrings) {
  // 64-bit values are quoted because many JSON readers keep numbers as doubles, which are exact
  // only up to 2^53. Both ends of the range must come out digit for digit.
  const struct {
    std::int64_t id;
    const char* json;
  } cases[] = {{12, R"({"id":"12"})"},
               {0, R"({"id":"0"})"},
               {-7, R"({"id":"-7"})"},
               {INT64_MAX, R"({"id":"9223372036854775807"})"},
               {INT64_MIN, R"({"id":"-9223372036854775808"})"}};
  for (const auto& c : cases) {
    api::DeleteTeamReq req;
    req.set_id(c.id);
    EXPECT_EQ(Json(req, kAll), c.json);
  }
  // A 32-bit id fits a double exactly and stays a bare number.
  api::GetUserByIdReq narrow;
  narrow.set_id(-5);
  EXPECT_EQ(Json(narrow, kAll), R"({"id":-5})");
}

TEST(JsonCodec, WritesTimestampsAsRfc3339InUtc) {
  // The fraction has no digits, or three, six or nine, whichever is the fewest that loses nothing:
  // 500'000'000 nanos give .500, 120'000 give .000120 and 1 gives all nine.
  const struct {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1704164645, 500'000'000, "2024-01-02T03:04:05.500Z"},
      {1704164645, 1'000, "2024-01-02T03:04:05.000001Z"},
      {1704164645, 1, "2024-01-02T03:04:05.000000001Z"},
      {1704164645, 120'000, "2024-01-02T03:04:05.000120Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
      // the calendar's edges: the first year, leap and common centuries, days before the epoch
      {-62104060801, 0, "0001-12-31T23:59:59Z"},
      {-62130499200, 0, "0001-03-01T00:00:00Z"},
      {-11670955200, 0, "1600-02-29T12:00:00Z"},
      {-2203891200, 0, "1900-03-01T00:00:00Z"},
      {-86400, 0, "1969-12-31T00:00:00Z"},
      {-86401, 0, "1969-12-30T23:59:59Z"},
      {4107542399, 0, "2100-02-28T23:59:59Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {13574563200, 0, "2400-02-29T00:00:00Z"},
      {253370764800, 0, "9999-01-01T00:00:00Z"},
  };
  // Seconds before the epoch must round down to their day, not toward zero: -86400 is the midnight
  // that starts December 31, and -86401 already belongs to December 30. 1600, 2000 and 2400 have a
  // February 29, while in 2100 the second after February 28 is March 1.
  for (const auto& c : cases) {
    api::User user;
    user.mutable_created_at()->set_seconds(c.seconds);
    user.mutable_created_at()->set_nanos(c.nanos);
    EXPECT_EQ(Json(user, kSet), std::string(R"({"createdAt":")") + c.text + "\"}");
  }
  // Each pair is one step outside what is allowed: the second after year 9999, the second before
  // year 1, and nanos just below 0 and just above 999'999'999. Conversion must fail rather than
  // write a wrong date.
  for (auto [s, n] : {std::pair<std::int64_t, int>{253402300800, 0}, {-62135596801, 0}, {0, -1}, {0, 1'000'000'000}}) {
    api::User user;
    user.mutable_created_at()->set_seconds(s);
    user.mutable_created_at()->set_nanos(n);
    EXPECT_FALSE(MessageToJson(user, kAll).has_value()) << s << " " << n;
  }
}

TEST(JsonCodec, EscapesTextsAndEncodesBytes) {
  api::EchoRsp echo;
  // Only the quote, the backslash and control characters are escaped. Angle brackets, Cyrillic and
  // the line separator U+2028 pass through as they are.
  echo.set_text("a\"b\\c\n\t\x01</> Привет \xE2\x80\xA8");
  EXPECT_EQ(Json(echo, kAll), "{\"text\":\"a\\\"b\\\\c\\n\\t\\u0001</> Привет \xE2\x80\xA8\"}");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the whole message is refused instead of
  // written with a broken text.
  echo.set_text("bad \xFF");
  EXPECT_FALSE(MessageToJson(echo, kAll).has_value());

  api::UploadFileReq up;
  up.set_data("hello");
  // Five bytes make eight characters, the last of them padding.
  EXPECT_EQ(Json(up, kSet), R"({"data":"aGVsbG8="})");
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("h"), "aA==");
  EXPECT_EQ(Base64("hi"), "aGk=");
  // These bytes split into the six-bit values 63, 63, 59 and 61. The value 63 gives a slash, so
  // this is the standard alphabet and not the URL one, which has an underscore there.
  EXPECT_EQ(Base64("\xFF\xFE\xFD"), "//79");
}

// Long texts are scanned in blocks of eight bytes: a character to escape is found wherever it
// falls in a block, next to another, or in the short tail after the last block.
TEST(JsonCodec, EscapesEveryCharacterOfALongText) {
  // 37 is four blocks of eight and a tail of five, so a character put after the run falls inside a
  // block or in the tail, depending on what follows it.
  const std::string run(37, 'x');
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8";  // bytes above 0x7F need no escape
  struct Case {
    std::string text, want;
  };
  // Seven letters put the newline on the last byte of the first block; eight put the tab on the
  // first byte of the second, with the carriage return beside it. The byte 0x7F is left unescaped,
  // and the NUL is built with a count because a literal would end there.
  const Case cases[] = {
      {run, run},
      {run + "\"" + run, run + "\\\"" + run},
      {"\\" + run, "\\\\" + run},
      {run + "\x1f", run + "\\u001f"},
      {std::string(7, 'y') + "\n" + std::string(8, 'y'), std::string(7, 'y') + "\\n" + std::string(8, 'y')},
      {std::string(8, 'y') + "\t\r" + run, std::string(8, 'y') + "\\t\\r" + run},
      {cyrillic + cyrillic + "\x7f" + cyrillic, cyrillic + cyrillic + "\x7f" + cyrillic},
      {std::string(16, ' ') + std::string(1, '\0') + " ", std::string(16, ' ') + "\\u0000 "},
      {std::string(1000, 'z') + "\b", std::string(1000, 'z') + "\\b"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its length, as the texts themselves are long or hold control
    // characters.
    SCOPED_TRACE(c.text.size());
    api::EchoRsp echo;
    echo.set_text(c.text);
    EXPECT_EQ(Json(echo, kAll), "{\"text\":\"" + c.want + "\"}");
  }
}

TEST(JsonCodec, ReadsFieldNamesJsonNamesAndBothFormsOfSixtyFourBitIntegers) {
  // A number with an exponent is accepted when its value is whole: 1.2e1 is 12.
  const char* ids[] = {R"({"id":12})", R"({"id":"12"})", R"({"id":1.2e1})"};
  for (const char* in : ids) {
    api::DeleteTeamReq req;
    ASSERT_THAT(JsonToMessage(in, &req), IsOk()) << in;
    EXPECT_EQ(req.id(), 12) << in;
  }
  // The first input uses the names from the proto file, the second the JSON names. 06:04:05 at
  // +03:00 is 03:04:05 in UTC, so both must give the same seconds.
  for (const char* in : {R"({"scenario_id":3,"start_at":"2024-01-02T03:04:05Z"})",
                         R"({"scenarioId":3,"startAt":"2024-01-02T06:04:05+03:00"})"}) {
    api::AddGameReq req;
    ASSERT_THAT(JsonToMessage(in, &req), IsOk()) << in;
    EXPECT_EQ(req.scenario_id(), 3) << in;
    EXPECT_EQ(req.start_at().seconds(), 1704164645) << in;
  }
  api::Application app;
  ASSERT_THAT(JsonToMessage(R"({"file_type":"pdf"})", &app), IsOk());
  EXPECT_EQ(app.file_type(), "pdf");
}

TEST(JsonCodec, IgnoresUnknownFieldsAndTakesBlankTextAsEmpty) {
  api::EchoReq req;
  // An unknown field is skipped with all that is nested in it, and reading goes on behind it.
  ASSERT_THAT(JsonToMessage(R"({"text":"a","unknown":{"deep":[1,{"x":null}]},"more":"x"})", &req), IsOk());
  EXPECT_EQ(req.text(), "a");
  // A blank body counts as a message with nothing set, whereas the word null is refused in the
  // next test.
  for (const char* blank : {"", " ", "\r\n\t "}) {
    api::EchoReq empty;
    EXPECT_THAT(JsonToMessage(blank, &empty), IsOk());
    EXPECT_EQ(empty.text(), "");
  }
}

TEST(JsonCodec, RefusesMalformedInputWithOneLineReason) {
  // 200 levels with balanced braces, so the text is well formed and its depth is what gets it
  // refused.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"place":)";
  deep += "{}";
  for (int i = 0; i < 200; ++i) deep += "}";
  // The same depth below a field that EchoReq does not have: skipping unknown fields must not lift
  // the limit. One brace opens x and 200 open a, hence 201 to close.
  std::string deep_unknown = R"({"x":)";
  for (int i = 0; i < 200; ++i) deep_unknown += R"({"a":)";
  deep_unknown += "1";
  for (int i = 0; i < 201; ++i) deep_unknown += "}";
  const std::string bad[] = {
      "{",
      "{\"text\":\"\xFF\xFE\"}",  // invalid UTF-8
      R"({"text":"\ud800"})",     // lone surrogate
      R"({"text":1})",
      "[]",
      "null",
      R"({"text":"a"} trailing)",
      deep_unknown,
  };
  for (const auto& in : bad) {
    api::EchoReq req;
    auto r = JsonToMessage(in, &req);
    // Must stop the test here, since the checks below read an error that exists only when decoding
    // failed.
    ASSERT_FALSE(r.has_value()) << in.substr(0, 40);
    EXPECT_EQ(r.error().GetCode(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().Text().find('\n'), std::string::npos) << r.error().Text();
    EXPECT_FALSE(r.error().Text().empty());
  }
  // In turn: too large for a double, one above the largest 64-bit integer, a fraction, and a text
  // that is no number. None may be rounded or cut to fit.
  const char* numbers[] = {R"({"id":1e400})", R"({"id":"9223372036854775808"})", R"({"id":1.5})", R"({"id":"x"})"};
  for (const char* in : numbers) {
    api::DeleteTeamReq req;
    EXPECT_FALSE(JsonToMessage(in, &req).has_value()) << in;
  }
  api::GetUserByIdReq narrow;
  // 2147483648 is one more than a signed 32-bit field can hold; it must fail rather than wrap to a
  // negative id.
  EXPECT_FALSE(JsonToMessage(R"({"id":2147483648})", &narrow).has_value());
  api::AddScenarioPlaceReq nested;
  EXPECT_FALSE(JsonToMessage(deep, &nested).has_value());
}

}  // namespace
}  // namespace quillmoor::front
