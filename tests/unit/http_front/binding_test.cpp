// Requests decoded into their messages: body, path variables, query parameters.
#include "cmd/quillmoor_server/front/binding.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>

#include "main.pb.h"
#include "proto/service.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

namespace api = brindle::quillmoor_server;
namespace pb = google::protobuf;
using ::quillmoor::test::IsOk;

// Built on first use and kept for the whole run, so the Bind calls share one table.
const RouteTable& Table() {
  static const RouteTable table = *RouteTable::FromService(contract::QuillmoorServerService());
  return table;
}

// Decodes method+target+body as the gateway does; the message, or the error.
Result<std::unique_ptr<pb::Message>> Bind(const std::string& method, const std::string& target, std::string body = "",
                                          Headers headers = {}) {
  HttpRequest r;
  r.method = method;
  // Only the first "?" splits the target. Without one, find gives npos, and substr(0, npos) is the
  // whole target.
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.body = std::move(body);
  r.headers = std::move(headers);
  // A method and path without a route end here with the table's own error, before any message is
  // made.
  auto match = Table().Find(r.method, r.path);
  if (!match) return Fail(match.error());
  static const Marshalers marshalers = Marshalers::Standard();
  // The route decides the message type, so the object is made from the descriptor of its input
  // type. New hands over ownership, which the unique_ptr takes.
  std::unique_ptr<pb::Message> msg(
      pb::MessageFactory::generated_factory()->GetPrototype(match->route->method->input_type())->New());
  // The headers choose the codec for the body; with no Content-Type given, the tests' bodies are
  // read as JSON.
  if (auto bound = BindRequest(*match, r, marshalers.Inbound(r), msg.get()); !bound) return Fail(bound.error());
  return msg;
}

// Copies the bound message into its concrete type. M must be the route's input type, as CopyFrom
// needs both sides to have the same one. On an error the test is marked failed and an empty M
// comes back, so the caller's checks still run.
template <typename M>
M As(const Result<std::unique_ptr<pb::Message>>& r) {
  EXPECT_THAT(r, IsOk());
  M out;
  if (r) out.CopyFrom(**r);
  return out;
}

TEST(Binding, PathVariablesWinOverTheBody) {
  // The body says 9 and the path says 5: the path's value stands, while the name, which the path
  // does not bind, stays as the body gave it.
  auto req = As<api::UpdateScenarioReq>(Bind("PUT", "/api/scenarios/5", R"({"id":9,"name":"N"})"));
  EXPECT_EQ(req.id(), 5);
  EXPECT_EQ(req.name(), "N");
  // Path variables are percent-decoded, so %D0%BA1 becomes "к1". It replaces the top-level code
  // only; the field of the same name inside "place" keeps the body's "new".
  auto place = As<api::UpdateScenarioPlaceReq>(
      Bind("PUT", "/api/scenarios/3/places/%D0%BA1", R"({"code":"other","place":{"code":"new"}})"));
  EXPECT_EQ(place.id(), 3);
  EXPECT_EQ(place.code(), "к1");
  EXPECT_EQ(place.place().code(), "new");
  auto score = As<api::SetTeamAnswerScoreReq>(Bind("PUT", "/api/teams/12/answers/q%201/score", R"({"score":4})"));
  EXPECT_EQ(score.id(), 12);
  EXPECT_EQ(score.questioncode(), "q 1");
  // Checks presence apart from the value, since a score that was left out and a score of 0 would
  // read the same through score().
  EXPECT_TRUE(score.has_score());
  EXPECT_EQ(score.score(), 4);
}

TEST(Binding, TeamIdsInTheBodyMayBeNumbersOrStrings) {
  for (const char* body : {R"({"id":12,"password":"p","code":"A"})", R"({"id":"12","password":"p","code":"A"})"}) {
    // Both forms decode (the path then sets the same id again).
    auto action = As<api::AddTeamActionReq>(Bind("POST", "/api/teams/12/actions", body));
    EXPECT_EQ(action.id(), 12);
    EXPECT_EQ(action.password(), "p");
  }
  // A field is found by its name in the proto file as well as by its camel-case JSON name.
  auto team = As<api::AddTeamReq>(Bind("POST", "/api/teams", R"({"game_id":4,"name":"T"})"));
  EXPECT_EQ(team.game_id(), 4);
  auto team2 = As<api::AddTeamReq>(Bind("POST", "/api/teams", R"({"gameId":4})"));
  EXPECT_EQ(team2.game_id(), 4);
}

TEST(Binding, AnEmptyBodyIsAnEmptyMessage) {
  // White space alone counts as no body; handed to a JSON parser it would be a syntax error.
  for (const char* body : {"", "  \n"}) {
    auto req = As<api::SignupReq>(Bind("POST", "/api/auth/signup", body));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(req, api::SignupReq()));
  }
}

TEST(Binding, BodyNoneIgnoresTheBodyAndReadsTheQueryWhereTheRequestHasFreeFields) {
  // This route takes nothing from the body, so "body" is not seen and text comes from the query,
  // or stays empty without one.
  EXPECT_EQ(As<api::EchoReq>(Bind("POST", "/api/test/echo?text=abc", R"({"text":"body"})")).text(), "abc");
  EXPECT_EQ(As<api::EchoReq>(Bind("POST", "/api/test/echo", R"({"text":"body"})")).text(), "");
  // A plus sign in a query is a space and %2B is a real plus, so the value is "a b+c". A parameter
  // that names no field is ignored.
  EXPECT_EQ(As<api::EchoReq>(Bind("POST", "/api/test/echo?text=a+b%2Bc&unknown=1")).text(), "a b+c");
  EXPECT_EQ(As<api::EchoReq>(Bind("POST", "/api/test/echo?text=")).text(), "");
  EXPECT_EQ(As<api::EchoReq>(Bind("POST", "/api/test/echo?text")).text(), "");
  auto story = As<api::GetTeamStoryReq>(Bind("GET", "/api/teams/7/story?password=s3cret&id=99"));
  EXPECT_EQ(story.id(), 7);  // the path binds id; the query cannot change it
  EXPECT_EQ(story.password(), "s3cret");
  EXPECT_EQ(As<api::GetTeamAnswersReq>(Bind("GET", "/api/teams/7/answers?password=x")).password(), "x");
  // No free fields: the query is not even parsed.
  EXPECT_THAT(Bind("GET", "/api/test/ping?%zz;"), IsOk());
  EXPECT_EQ(As<api::GetUserByIdReq>(Bind("GET", "/api/users/7?id=8")).id(), 7);
}

TEST(Binding, RefusesBadInputWithInvalidArgument) {
  struct Case {
    std::string method, target, body, text;
  };
  // The bounds are those of each field's type: 2147483648 is one too many for a 32-bit user id,
  // and 9223372036854775808 for a 64-bit team id. A repeated parameter is refused when its field
  // holds a single value. The last three cases leave text empty because their errors come from
  // reading the body.
  const Case cases[] = {
      {"GET", "/api/users/x", "", R"(type mismatch, parameter: id, error: parsing "x": invalid syntax)"},
      {"GET", "/api/users/2147483648", "",
       R"(type mismatch, parameter: id, error: parsing "2147483648": value out of range)"},
      {"GET", "/api/users/-2147483649", "",
       R"(type mismatch, parameter: id, error: parsing "-2147483649": value out of range)"},
      {"GET", "/api/users/1.5", "", R"(type mismatch, parameter: id, error: parsing "1.5": invalid syntax)"},
      {"GET", "/api/users/0x10", "", R"(type mismatch, parameter: id, error: parsing "0x10": invalid syntax)"},
      {"GET", "/api/users/%20", "", R"(type mismatch, parameter: id, error: parsing " ": invalid syntax)"},
      {"DELETE", "/api/teams/9223372036854775808", "",
       R"(type mismatch, parameter: id, error: parsing "9223372036854775808": value out of range)"},
      {"GET", "/api/games/x/answers", "", R"(type mismatch, parameter: gameId, error: parsing "x": invalid syntax)"},
      {"GET", "/api/files/%FF", "", R"(type mismatch, parameter: filename, error: parsing "\xff": invalid UTF-8)"},
      {"POST", "/api/test/echo?text=%zz", "", R"(invalid URL escape "%zz")"},
      {"POST", "/api/test/echo?text=a;b", "", "invalid semicolon separator in query"},
      {"POST", "/api/test/echo?text=a&text=b", "", R"(too many values for field "text": a, b)"},
      {"POST", "/api/test/echo?text=%FF", "", R"(parsing field "text": parsing "\xff": invalid UTF-8)"},
      {"POST", "/api/auth/login", "{", ""},
      {"POST", "/api/auth/login", R"({"email":5})", ""},
      {"POST", "/api/auth/login", "\xFF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Bind(c.method, c.target, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().GetCode(), Code::kInvalidArgument);
    // An empty expected text means that just the code is checked, not the wording.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST(Binding, AcceptsSignedDecimalIntegersOfTheFieldsWidth) {
  // A leading plus and leading zeros are allowed, and 007 is read as decimal 7. Both ends of the
  // range are accepted, one step inside the values refused above.
  EXPECT_EQ(As<api::GetUserByIdReq>(Bind("GET", "/api/users/+7")).id(), 7);
  EXPECT_EQ(As<api::GetUserByIdReq>(Bind("GET", "/api/users/-2147483648")).id(), INT32_MIN);
  EXPECT_EQ(As<api::GetUserByIdReq>(Bind("GET", "/api/users/007")).id(), 7);
  EXPECT_EQ(As<api::DeleteTeamReq>(Bind("DELETE", "/api/teams/9223372036854775807")).id(), INT64_MAX);
}

TEST(Binding, RawBodyOfAnArchiveGoesIntoData) {
  std::string zip("PK\x03\x04 raw", 8);
  // With a zip content type the body's bytes go into data as they are. The same route without that
  // header reads JSON, where data is base64: "UEsDBA==" stands for the four bytes PK, 3 and 4.
  auto body =
      As<google::api::HttpBody>(Bind("POST", "/api/scenarios/archive", zip, {{"Content-Type", "application/zip"}}));
  EXPECT_EQ(body.data(), zip);
  auto json = As<google::api::HttpBody>(Bind("POST", "/api/scenarios/archive", R"({"data":"UEsDBA=="})"));
  EXPECT_EQ(json.data(), std::string("PK\x03\x04", 4));
}

TEST(ParseQuery, SplitsAndDecodesPairsInOrder) {
  // The empty piece between the two "&" is skipped, "c" without "=" gets an empty value, and the
  // repeated "a" is kept as a second pair.
  auto q = ParseQuery("a=1&&b=x+y&c&a=%41");
  ASSERT_THAT(q, IsOk());
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "A"}};
  EXPECT_EQ(*q, want);
  // A "%" needs two hex digits after it, so the bare one makes the whole query fail.
  EXPECT_FALSE(ParseQuery("a=%").has_value());
  EXPECT_FALSE(ParseQuery("a=1;b=2").has_value());
}

}  // namespace
}  // namespace quillmoor::front
