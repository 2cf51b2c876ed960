// The route table built from the compiled QuillmoorServer descriptor, and from rules that the
// front must refuse at start-up.
#include "cmd/quillmoor_server/front/route_table.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "main.pb.h"
#include "proto/service.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

namespace pb = google::protobuf;
using ::quillmoor::test::IsOk;

const pb::ServiceDescriptor* Service() { return contract::QuillmoorServerService(); }

const RouteTable& Table() {
  // Built once, on first use, and shared by the tests below. The result is dereferenced unchecked,
  // so a rule in the service that the table refuses breaks them all here.
  static const RouteTable table = *RouteTable::FromService(Service());
  return table;
}

TEST(RouteTable, EveryMethodOfTheServiceHasOneRoute) {
  EXPECT_EQ(Table().Routes().size(), static_cast<std::size_t>(Service()->method_count()));
  // The check above holds for a service of any size; this fixed number makes adding or removing a
  // method a deliberate change here too.
  EXPECT_EQ(Table().Routes().size(), 58u);
}

TEST(RouteTable, FindsTheMethodAndVariablesOfAPath) {
  struct Case {
    std::string verb, path, method;
    std::vector<std::string> values;
  };
  // The values are listed in the order of the path's variables and are already decoded. The verb
  // takes part in the choice: POST on "/api/scenarios/archive" finds the literal route, while GET
  // has none there and falls to GetScenario with "archive" as the id.
  const Case cases[] = {
      {"GET", "/api/test/ping", "Ping", {}},
      {"POST", "/api/test/echo", "Echo", {}},
      {"GET", "/api/users/me", "GetMe", {}},  // declared after GetUserById, so it wins
      {"GET", "/api/users/7", "GetUserById", {"7"}},
      {"GET", "/api/users/x", "GetUserById", {"x"}},  // the type is checked when binding
      {"GET", "/api/scenarios/5/full", "GetFullScenario", {"5"}},
      {"GET", "/api/scenarios/5/check", "CheckScenario", {"5"}},
      {"GET", "/api/scenarios/5", "GetScenario", {"5"}},
      {"PUT", "/api/scenarios/5", "UpdateScenario", {"5"}},
      {"DELETE", "/api/scenarios/5", "DeleteScenario", {"5"}},
      {"POST", "/api/scenarios/archive", "UploadScenarioArchive", {}},
      {"GET", "/api/scenarios/archive", "GetScenario", {"archive"}},
      {"PUT", "/api/scenarios/3/places/%D0%BA%D0%BE%D0%B4", "UpdateScenarioPlace", {"3", "код"}},
      {"GET", "/api/files/a%20b.png", "DownloadFile", {"a b.png"}},
      {"GET", "/api/files/a+b", "DownloadFile", {"a+b"}},  // "+" is not a space in a path
      {"PUT", "/api/teams/12/answers/q1/score", "SetTeamAnswerScore", {"12", "q1"}},
      {"GET", "/api/games/4/answers", "GetGameAnswers", {"4"}},
      {"GET", "/api/t%65st/ping", "Ping", {}},  // literals compare decoded
      // A one-segment variable is decoded whole, an escaped "/" included.
      {"PUT", "/api/scenarios/3/places/a%2Fb", "UpdateScenarioPlace", {"3", "a/b"}},
      {"DELETE", "/api/scenarios/3/places/%2fa%2F%2F", "DeleteScenarioPlace", {"3", "/a//"}},
      {"PUT", "/api/scenarios/3/questions/q%2F%D0%BA", "UpdateScenarioQuestion", {"3", "q/к"}},
      {"PUT", "/api/teams/12/answers/q%2F1/score", "SetTeamAnswerScore", {"12", "q/1"}},
      {"GET", "/api/files/a%2Fb", "DownloadFile", {"a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.path);
    auto m = Table().Find(c.verb, c.path);
    // Must be an ASSERT, because the lines below dereference the result.
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->route->method->name(), c.method);
    EXPECT_EQ(m->values, c.values);
  }
}

TEST(RouteTable, MissesAreNotFoundOrMethodNotAllowedOrBadPath) {
  struct Case {
    std::string verb, path;
    Code code;
    std::string text;
  };
  // A path that no route has under any verb is not found; one that exists under another verb is
  // "Method Not Allowed". A broken escape is reported with the faulty part alone, "%2" for
  // "abc%2", but a NUL byte with its whole segment. In "/api/test%2Fping" the escape stays inside
  // one segment, "test/ping", so the path has two segments and not the three of the ping route.
  const Case cases[] = {
      {"GET", "/api/nothing", Code::kNotFound, "Not Found"},
      {"GET", "/api/test/ping/", Code::kNotFound, "Not Found"},
      {"GET", "/api/users/7/extra", Code::kNotFound, "Not Found"},
      {"GET", "/api/files/", Code::kNotFound, "Not Found"},  // a variable needs a non-empty segment
      {"DELETE", "/api/test/ping", Code::kUnimplemented, "Method Not Allowed"},
      {"PATCH", "/api/users/7", Code::kUnimplemented, "Method Not Allowed"},
      {"get", "/api/test/ping", Code::kUnimplemented, "Method Not Allowed"},  // verbs are case-sensitive
      {"GET", "/api/files/%zz", Code::kInvalidArgument, "invalid URL escape \"%zz\""},
      {"GET", "/api/files/abc%2", Code::kInvalidArgument, "invalid URL escape \"%2\""},
      {"GET", "/api/test%2Fping", Code::kNotFound, "Not Found"},  // an escaped "/" never splits a path
      {"GET", "/api/files/a%00b", Code::kInvalidArgument, "invalid path segment \"a%00b\""},
      {"GET", "api/test/ping", Code::kInvalidArgument, "invalid path \"api/test/ping\": it must start with \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.path);
    auto m = Table().Find(c.verb, c.path);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().GetCode(), c.code);
    EXPECT_EQ(m.error().Text(), c.text);
  }
}

TEST(RouteTable, KnowsTheBodyAndQueryOfEachRoute) {
  // Dereferences what Find returns without a check, so use it only with a verb and path that have
  // a route.
  auto route = [](std::string verb, std::string path) { return Table().Find(verb, path)->route; };
  EXPECT_TRUE(route("PUT", "/api/scenarios/5")->body_all);
  EXPECT_FALSE(route("GET", "/api/scenarios/5")->body_all);
  // Only requests with fields that the path does not bind read the query.
  std::vector<std::string> with_query;
  for (const Route& r : Table().Routes()) {
    if (r.query_parameters) with_query.push_back(r.method->name());
  }
  // Compared as a list, so the order of Routes() counts too. A new request field that its path
  // leaves unbound puts its method in this list.
  EXPECT_EQ(with_query, (std::vector<std::string>{"Echo", "GetTeamStory", "GetTeamAnswers"}));
}

TEST(PathTemplate, ParsesLiteralsWildcardsAndVariables) {
  auto t = PathTemplate::Parse("/v1/{name=shelves/*}/books/{id}/**");
  ASSERT_THAT(t, IsOk());
  // A variable's inner pattern is flattened into the segment list: v1, shelves, *, books, the one
  // segment of {id}, and **, at indexes 0 to 5.
  ASSERT_EQ(t->segments.size(), 6u);
  EXPECT_EQ(t->segments[0].literal, "v1");
  EXPECT_EQ(t->segments[1].literal, "shelves");
  EXPECT_EQ(t->segments[2].kind, PathTemplate::Kind::kOne);
  EXPECT_EQ(t->segments[5].kind, PathTemplate::Kind::kRest);
  ASSERT_EQ(t->variables.size(), 2u);
  EXPECT_EQ(t->variables[0].field_path, "name");
  EXPECT_EQ(t->variables[0].first, 1u);
  EXPECT_EQ(t->variables[0].count, 2u);
  EXPECT_EQ(t->variables[1].first, 4u);
  EXPECT_EQ(t->variables[1].count, 1u);
}

TEST(PathTemplate, RefusesWhatItCannotServe) {
  // In order: an empty template, no leading slash, an unclosed brace, an empty name, a space in a
  // name, "**" before the end, a verb suffix, an empty segment, two variables in one segment, the
  // same variable twice, a trailing slash, and a variable that fills only part of a segment.
  for (const char* bad : {"", "api/x", "/api/{id", "/api/{}", "/api/{a b}", "/api/**/x", "/api/x:verb", "/api//x",
                          "/api/{id}{id}", "/api/{id}/{id}", "/api/", "/api/a{id}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathTemplate::Parse(bad).has_value());
  }
}

// A service built at run time with the given rule on its only method.
class RuleFixture : public ::testing::Test {
 protected:
  const pb::ServiceDescriptor* ServiceWith(const google::api::HttpRule& rule) {
    pb::FileDescriptorProto file;
    // The pool keeps the files of earlier calls, and file and symbol names must be unique within
    // it, so each call takes a fresh package: ruletest0, ruletest1 and so on.
    std::string package = "ruletest" + std::to_string(counter_++);
    file.set_name(package + ".proto");
    file.set_package(package);
    file.set_syntax("proto3");
    auto* msg = file.add_message_type();
    msg->set_name("Req");
    auto* id = msg->add_field();
    id->set_name("id");
    id->set_number(1);
    id->set_type(pb::FieldDescriptorProto::TYPE_INT32);
    id->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* sub = msg->add_field();
    sub->set_name("sub");
    sub->set_number(2);
    sub->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
    // The field has the type of its own message, which gives the rules a field that exists but is
    // not a scalar. The leading dot marks a fully qualified name.
    sub->set_type_name("." + package + ".Req");
    sub->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    auto* svc = file.add_service();
    svc->set_name("Svc");
    auto* m = svc->add_method();
    m->set_name("Call");
    m->set_input_type("." + package + ".Req");
    m->set_output_type("." + package + ".Req");
    *m->mutable_options()->MutableExtension(google::api::http) = rule;
    // BuildFile returns null when the file is invalid, and that is passed on for the caller to
    // check. The descriptor belongs to the pool, so it lives as long as the fixture.
    const pb::FileDescriptor* fd = pool_.BuildFile(file);
    return fd ? fd->FindServiceByName("Svc") : nullptr;
  }

  pb::DescriptorPool pool_;
  int counter_ = 0;
};

TEST_F(RuleFixture, RefusesRulesThatTheFrontCannotServe) {
  // An empty body or response_body equals an unset one in proto3, so the defaults leave a rule
  // with just its GET pattern.
  auto rule = [](std::string get, std::string body = "", std::string response_body = "") {
    google::api::HttpRule r;
    r.set_get(get);
    r.set_body(body);
    r.set_response_body(response_body);
    return r;
  };
  // In order: a variable with no such field, a variable bound to a message field, a body that
  // names a single field, a response_body, and a path without its leading slash.
  const google::api::HttpRule bad[] = {
      rule("/x/{missing}"),    rule("/x/{sub}"), rule("/x/{id}", "sub"), rule("/x", "", "id"), rule("no-slash"),
      google::api::HttpRule(),  // no pattern
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.ShortDebugString());
    const auto* svc = ServiceWith(r);
    // The descriptor itself must build, so that the refusal below comes from the route table and
    // not from protobuf.
    ASSERT_NE(svc, nullptr);
    auto table = RouteTable::FromService(svc);
    ASSERT_FALSE(table.has_value());
    // The error names the method in full, as in "ruletest0.Svc.Call:", so that a refusal at
    // start-up points to the rule at fault.
    EXPECT_NE(table.error().Text().find(".Svc.Call:"), std::string::npos) << table.error().Text();
  }
}

// Over several segments a variable keeps its escaped "/" (only a real "/" separates segments
// there); every other escape is decoded.
TEST_F(RuleFixture, AVariableOverSeveralSegmentsKeepsItsEscapedSlashes) {
  google::api::HttpRule r;
  // The value includes the literal "shelves" as well as what the wildcards match. The field is an
  // int32, which the table does not mind: it matches text and leaves types to the binding.
  r.set_get("/x/{id=shelves/*/**}");
  auto table = RouteTable::FromService(ServiceWith(r));
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  // In the second path %D0%BA becomes "к" and %25 becomes "%", while "%2f" and "%2F" stay as
  // written, case included. The last path shows that "**" may match no segments at all.
  const std::pair<std::string, std::string> cases[] = {
      {"/x/shelves/a%2Fb/c%20d", "shelves/a%2Fb/c d"},
      {"/x/shelves/%2f/%D0%BA%2F%25", "shelves/%2f/к%2F%"},
      {"/x/shelves/s", "shelves/s"},
  };
  for (const auto& [path, value] : cases) {
    SCOPED_TRACE(path);
    auto m = table->Find("GET", path);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->values, std::vector<std::string>{value});
  }
}

TEST_F(RuleFixture, AdditionalBindingsAndCustomVerbsAreRoutes) {
  google::api::HttpRule r;
  r.set_get("/x/{id}");
  // Each additional binding is a route of its own to the same method, with its own verb and path.
  r.add_additional_bindings()->set_post("/y/{id}");
  r.add_additional_bindings()->mutable_custom()->set_kind("HEAD");
  // Index 1 is the binding added just above; a custom pattern needs both its kind, which serves as
  // the verb, and its path.
  r.mutable_additional_bindings(1)->mutable_custom()->set_path("/z");
  auto table = RouteTable::FromService(ServiceWith(r));
  ASSERT_THAT(table, IsOk());
  EXPECT_EQ(table->Routes().size(), 3u);
  EXPECT_THAT(table->Find("POST", "/y/1"), IsOk());
  EXPECT_THAT(table->Find("HEAD", "/z"), IsOk());
  EXPECT_THAT(table->Find("GET", "/x/1"), IsOk());
}

}  // namespace
}  // namespace quillmoor::front
