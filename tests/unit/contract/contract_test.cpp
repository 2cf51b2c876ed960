// Checks of the compiled API contract: routes, operations, JSON names, id widths and presence.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "google/api/annotations.pb.h"
#include "google/api/httpbody.pb.h"
#include "google/rpc/status.pb.h"
#include "main.pb.h"
#include "quillmoor/openapi/options.pb.h"

namespace {

namespace pb = google::protobuf;
namespace qs = brindle::quillmoor_server;
namespace openapi = quillmoor::openapi;

// Compares the descriptors compiled into the test binary with the expected values written here, so
// an edit to the API definition that changes the public contract fails a test. No server runs: the
// data comes from the generated descriptor pool, reached through generated message types or by
// full message name. The route table drives the method, HTTP rule and security tests, which pair
// entry i with service method i, so adding or moving a method means the same change in the table.
// Small lookup helpers feed the tests, and the later ones carry their own tables for JSON names,
// id types and presence.
enum Body { kNone, kAll };
// With kInherit the operation carries no security entry of its own, so the document-level
// requirement applies to it.
enum Security { kInherit, kNoToken };

// One expected row per service method. The views point at string literals, so the table can be
// constexpr and needs no cleanup.
struct Route {
  // Bare method name without the service prefix, as the descriptor's name() returns it.
  std::string_view method;
  // Lower case, because it is compared directly with the strings that Pattern returns.
  std::string_view verb;
  // Full template compared character for character, so a renamed variable such as {gameId} to {id}
  // counts as a change.
  std::string_view path;
  // kAll stands for a rule body of "*", kNone for an empty one. A POST may still be kNone, as Echo
  // is.
  Body body;
  Security security;  // kNoToken: the OpenAPI operation overrides security with nothing
};

// The service in declaration order; the HTTP front relies on this order for route matching.
constexpr Route kRoutes[] = {
    {"Ping", "get", "/api/test/ping", kNone, kNoToken},
    {"Echo", "post", "/api/test/echo", kNone, kNoToken},
    {"Signup", "post", "/api/auth/signup", kAll, kNoToken},
    {"RefreshPassword", "post", "/api/auth/refresh-password", kAll, kNoToken},
    {"Login", "post", "/api/auth/login", kAll, kNoToken},
    {"Refresh", "post", "/api/auth/refresh", kAll, kNoToken},
    {"DeleteAccount", "delete", "/api/auth/delete-account", kNone, kInherit},
    {"GetTerms", "get", "/api/terms", kNone, kInherit},
    {"GetPrivacy", "get", "/api/privacy", kNone, kInherit},
    {"GetConsent", "get", "/api/consent", kNone, kInherit},
    {"GetUsers", "get", "/api/users", kNone, kInherit},
    {"GetUserById", "get", "/api/users/{id}", kNone, kInherit},
    {"GetMe", "get", "/api/users/me", kNone, kInherit},
    {"AddUserRole", "post", "/api/users/{id}/role/add", kAll, kInherit},
    {"DeleteUserRole", "post", "/api/users/{id}/role/delete", kAll, kInherit},
    {"GetPermissions", "get", "/api/ui/permissions", kNone, kInherit},
    {"UploadFile", "post", "/api/files/upload", kAll, kInherit},
    {"DownloadFile", "get", "/api/files/{filename}", kNone, kInherit},
    {"AddScenario", "post", "/api/scenario", kAll, kInherit},
    {"GetMyScenarios", "get", "/api/my-scenarios", kNone, kInherit},
    {"GetScenariosCatalog", "get", "/api/catalog", kNone, kInherit},
    {"GetFullScenario", "get", "/api/scenarios/{id}/full", kNone, kInherit},
    {"GetScenario", "get", "/api/scenarios/{id}", kNone, kInherit},
    {"UpdateScenario", "put", "/api/scenarios/{id}", kAll, kInherit},
    {"PublicScenario", "put", "/api/scenarios/{id}/public", kAll, kInherit},
    {"DraftScenario", "put", "/api/scenarios/{id}/draft", kAll, kInherit},
    {"DeleteScenario", "delete", "/api/scenarios/{id}", kNone, kInherit},
    {"AddScenarioPlace", "post", "/api/scenarios/{id}/places", kAll, kInherit},
    {"UpdateScenarioPlace", "put", "/api/scenarios/{id}/places/{code}", kAll, kInherit},
    {"DeleteScenarioPlace", "delete", "/api/scenarios/{id}/places/{code}", kNone, kInherit},
    {"AddScenarioQuestion", "post", "/api/scenarios/{id}/questions", kAll, kInherit},
    {"UpdateScenarioQuestion", "put", "/api/scenarios/{id}/questions/{code}", kAll, kInherit},
    {"DeleteScenarioQuestion", "delete", "/api/scenarios/{id}/questions/{code}", kNone, kInherit},
    {"UpdateScenarioIntro", "put", "/api/scenarios/{id}/introduction", kAll, kInherit},
    {"DownloadScenarioArchive", "get", "/api/scenarios/{id}/archive", kNone, kInherit},
    {"UploadScenarioArchive", "post", "/api/scenarios/archive", kAll, kInherit},
    {"AddGame", "post", "/api/games", kAll, kInherit},
    {"GetGames", "get", "/api/games", kNone, kInherit},
    {"GetGame", "get", "/api/games/{id}", kNone, kInherit},
    {"GetGameAnswers", "get", "/api/games/{gameId}/answers", kNone, kInherit},
    {"UpdateGame", "put", "/api/games/{id}", kAll, kInherit},
    {"StartGame", "put", "/api/games/{id}/start", kAll, kInherit},
    {"PauseGame", "put", "/api/games/{id}/pause", kAll, kInherit},
    {"PlayGame", "put", "/api/games/{id}/play", kAll, kInherit},
    {"FinishGame", "put", "/api/games/{id}/finish", kAll, kInherit},
    {"ResetGame", "put", "/api/games/{id}/reset", kAll, kInherit},
    {"DeleteGame", "delete", "/api/games/{id}", kNone, kInherit},
    {"AddTeam", "post", "/api/teams", kAll, kInherit},
    {"UpdateTeam", "put", "/api/teams/{id}", kAll, kInherit},
    {"DeleteTeam", "delete", "/api/teams/{id}", kNone, kInherit},
    {"GiveTeamApplications", "post", "/api/teams/{id}/applications", kAll, kInherit},
    {"GetTeamStory", "get", "/api/teams/{id}/story", kNone, kNoToken},
    {"AddTeamAction", "post", "/api/teams/{id}/actions", kAll, kNoToken},
    {"DeleteLastTeamAction", "delete", "/api/teams/{id}/last-actions", kNone, kInherit},
    {"GetTeamAnswers", "get", "/api/teams/{id}/answers", kNone, kNoToken},
    {"SubmitTeamAnswers", "post", "/api/teams/{id}/answers", kAll, kNoToken},
    {"SetTeamAnswerScore", "put", "/api/teams/{id}/answers/{questionCode}/score", kAll, kInherit},
    {"CheckScenario", "get", "/api/scenarios/{id}/check", kNone, kInherit},
};

const pb::ServiceDescriptor& Service() {
  const pb::ServiceDescriptor* service = qs::PingReq::descriptor()->file()->FindServiceByName("QuillmoorServer");
  EXPECT_NE(service, nullptr);
  return *service;
}

const pb::FieldDescriptor* Field(std::string_view message, std::string_view field) {
  const pb::Descriptor* type =
      pb::DescriptorPool::generated_pool()->FindMessageTypeByName("brindle.quillmoor_server." + std::string(message));
  if (type == nullptr) return nullptr;
  return type->FindFieldByName(std::string(field));
}

// Verb and path of a rule, with the verb as the pattern's field name.
std::pair<std::string, std::string> Pattern(const google::api::HttpRule& rule) {
  using R = google::api::HttpRule;
  switch (rule.pattern_case()) {
    case R::kGet:
      return {"get", rule.get()};
    case R::kPut:
      return {"put", rule.put()};
    case R::kPost:
      return {"post", rule.post()};
    case R::kDelete:
      return {"delete", rule.delete_()};
    case R::kPatch:
      return {"patch", rule.patch()};
    case R::kCustom:
      return {rule.custom().kind(), rule.custom().path()};
    case R::PATTERN_NOT_SET:
      break;
  }
  return {};
}

// Names between braces in a path template.
std::vector<std::string> PathVariables(std::string_view path) {
  std::vector<std::string> names;
  for (size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    size_t close = path.find('}', open);
    names.emplace_back(path.substr(open + 1, close - open - 1));
  }
  return names;
}

TEST(Contract, MethodsInDeclarationOrder) {
  const pb::ServiceDescriptor& service = Service();
  // This has to be an ASSERT: the loop below indexes the table with the service's own count, and a
  // longer service would read past the end.
  ASSERT_EQ(service.method_count(), static_cast<int>(std::size(kRoutes)));
  for (int i = 0; i < service.method_count(); ++i) {
    EXPECT_EQ(service.method(i)->name(), kRoutes[i].method) << "position " << i;
    // Passes only when neither side streams, so the whole service stays unary.
    EXPECT_FALSE(service.method(i)->client_streaming() || service.method(i)->server_streaming())
        << service.method(i)->name();
  }
}

TEST(Contract, HttpRules) {
  const pb::ServiceDescriptor& service = Service();
  ASSERT_EQ(service.method_count(), static_cast<int>(std::size(kRoutes)));
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& method = *service.method(i);
    const Route& want = kRoutes[i];
    // Adds the method name to any failure in this iteration, since the checks below print only the
    // differing values.
    SCOPED_TRACE(method.name());
    // GetExtension returns a default rule when the option is absent, so presence is asserted first
    // to tell a missing annotation from an empty one.
    ASSERT_TRUE(method.options().HasExtension(google::api::http));
    const google::api::HttpRule& rule = method.options().GetExtension(google::api::http);
    auto [verb, path] = Pattern(rule);
    EXPECT_EQ(verb, want.verb);
    EXPECT_EQ(path, want.path);
    // "*" maps the request fields not bound by the path to the JSON body. An empty string means
    // there is no body, and unbound fields travel as query parameters.
    EXPECT_EQ(rule.body(), want.body == kAll ? "*" : "");
    // Empty means that the whole response message is the HTTP body, not one field of it.
    EXPECT_EQ(rule.response_body(), "");
    // Keeps one route per method, which is what lets a single table row describe it.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // Every path variable must bind a request field of the same name.
    for (const std::string& name : PathVariables(path)) {
      // The lookup uses the name as declared in the proto, not the JSON name, so {gameId} needs a
      // field really declared as gameId.
      EXPECT_NE(method.input_type()->FindFieldByName(name), nullptr) << name;
    }
  }
}

TEST(Contract, RequestAndResponseTypes) {
  for (const pb::MethodDescriptor* method :
       {Service().FindMethodByName("GetScenario"), Service().FindMethodByName("GetFullScenario")}) {
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type(), qs::GetScenarioReq::descriptor());
    EXPECT_EQ(method->output_type(), qs::GetScenarioRsp::descriptor());
  }
  const pb::Descriptor* http_body = google::api::HttpBody::descriptor();
  EXPECT_EQ(Service().FindMethodByName("UploadScenarioArchive")->input_type(), http_body);
  EXPECT_EQ(Service().FindMethodByName("DownloadFile")->output_type(), http_body);
  EXPECT_EQ(Service().FindMethodByName("DownloadScenarioArchive")->output_type(), http_body);
  // Everything else follows the <Method>Req / <Method>Rsp naming.
  for (int i = 0; i < Service().method_count(); ++i) {
    const pb::MethodDescriptor& method = *Service().method(i);
    if (method.input_type() != http_body && method.input_type() != qs::GetScenarioReq::descriptor()) {
      EXPECT_EQ(method.input_type()->name(), method.name() + "Req");
    }
    if (method.output_type() != http_body && method.output_type() != qs::GetScenarioRsp::descriptor()) {
      EXPECT_EQ(method.output_type()->name(), method.name() + "Rsp");
    }
  }
}

TEST(Contract, OperationsHaveSummaryTagsAndSecurity) {
  const pb::ServiceDescriptor& service = Service();
  ASSERT_EQ(service.method_count(), static_cast<int>(std::size(kRoutes)));
  // Counted from the descriptors, not from the table, and compared with a fixed total after the
  // loop.
  int no_token = 0;
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& method = *service.method(i);
    SCOPED_TRACE(method.name());
    ASSERT_TRUE(method.options().HasExtension(openapi::operation));
    const openapi::Operation& op = method.options().GetExtension(openapi::operation);
    EXPECT_FALSE(op.summary().empty());
    // The two test endpoints are the ones without a tag; other operations carry exactly one.
    bool untagged = method.name() == "Ping" || method.name() == "Echo";
    EXPECT_EQ(op.tags_size(), untagged ? 0 : 1);
    // Presence is what matters: a security message that is set but empty overrides the document's
    // requirement, while an unset one inherits it.
    EXPECT_EQ(op.has_security(), kRoutes[i].security == kNoToken);
    // Holds in both cases, since an unset message reads as an empty default. An override may
    // therefore only drop the token, not ask for another scheme.
    EXPECT_EQ(op.security().requirements_size(), 0);
    // DeleteAccount must have a description and every other operation must have none.
    EXPECT_EQ(op.description().empty(), method.name() != "DeleteAccount");
    // The bool adds 1 or 0.
    no_token += op.has_security();
  }
  // A second guard on public access: opening another method to callers without a token means
  // changing this number as well as its table row.
  EXPECT_EQ(no_token, 10);
}

TEST(Contract, DocumentHeader) {
  const pb::FileOptions& options = qs::PingReq::descriptor()->file()->options();
  ASSERT_TRUE(options.HasExtension(openapi::document));
  const openapi::Document& doc = options.GetExtension(openapi::document);
  EXPECT_EQ(doc.info().title(), "Документация сервиса \"Quillmoor\"");
  EXPECT_EQ(doc.info().version(), "v0.1.0");
  ASSERT_EQ(doc.tags_size(), 1);
  EXPECT_EQ(doc.tags(0).name(), Service().name());

  ASSERT_EQ(doc.security_size(), 1);
  ASSERT_EQ(doc.security(0).schemes_size(), 1);
  const std::string& scheme_name = doc.security(0).schemes(0);
  ASSERT_TRUE(doc.security_definitions().contains(scheme_name));
  const openapi::SecurityScheme& scheme = doc.security_definitions().at(scheme_name);
  EXPECT_EQ(scheme.type(), openapi::SecurityScheme::TYPE_API_KEY);
  EXPECT_EQ(scheme.in(), openapi::SecurityScheme::IN_HEADER);
  EXPECT_EQ(scheme.name(), "Authorization");

  // The error response names a message that the descriptor set really has.
  EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindMessageTypeByName(doc.responses().error().schema()),
            google::rpc::Status::descriptor());
}

// By default protobuf turns snake_case into lowerCamelCase, so is_active becomes isActive.
// file_type would become fileType, and keeps its underscore only through an explicit json_name.
// Fields already declared in camel case, such as gameId, stay as they are.
TEST(Contract, JsonNames) {
  struct Case {
    std::string_view message, field, json;
  } cases[] = {
      {"Application", "file_type", "file_type"},
      {"UploadFileRsp", "file_type", "file_type"},
      {"User", "is_active", "isActive"},
      {"Scenario", "published_at", "publishedAt"},
      {"Game", "started_at", "startedAt"},
      {"Team", "actions_count", "actionsCount"},
      {"SignupReq", "accept_terms", "acceptTerms"},
      {"AddGameReq", "scenario_id", "scenarioId"},
      {"AddTeamReq", "game_id", "gameId"},
      {"GetGameAnswersReq", "gameId", "gameId"},
      {"LoginRsp", "accessToken", "accessToken"},
      {"Answer", "questionCode", "questionCode"},
  };
  for (const Case& c : cases) {
    const pb::FieldDescriptor* field = Field(c.message, c.field);
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(field->json_name(), c.json) << c.message << "." << c.field;
  }
}

// The width shows in JSON: protobuf prints a 64-bit id of 7 as the string "7" and a 32-bit one as
// the number 7. Changing a type here therefore changes what clients receive. Team ids appear in
// both widths, so each message is pinned by itself.
TEST(Contract, IdWidths) {
  struct Case {
    std::string_view message;
    pb::FieldDescriptor::Type type;
  } cases[] = {
      {"DeleteTeamReq", pb::FieldDescriptor::TYPE_INT64},
      {"GiveTeamApplicationsReq", pb::FieldDescriptor::TYPE_INT64},
      {"GetTeamStoryReq", pb::FieldDescriptor::TYPE_INT64},
      {"AddTeamActionReq", pb::FieldDescriptor::TYPE_INT64},
      {"DeleteLastTeamActionReq", pb::FieldDescriptor::TYPE_INT64},
      {"GetTeamAnswersReq", pb::FieldDescriptor::TYPE_INT64},
      {"SubmitTeamAnswersReq", pb::FieldDescriptor::TYPE_INT64},
      {"SetTeamAnswerScoreReq", pb::FieldDescriptor::TYPE_INT64},
      {"UpdateTeamReq", pb::FieldDescriptor::TYPE_INT32},
      {"AddTeamRsp", pb::FieldDescriptor::TYPE_INT32},
      {"Team", pb::FieldDescriptor::TYPE_INT32},
      {"GetGameReq", pb::FieldDescriptor::TYPE_INT32},
      {"GetScenarioReq", pb::FieldDescriptor::TYPE_INT32},
      {"GetUserByIdReq", pb::FieldDescriptor::TYPE_INT32},
      {"CheckScenarioReq", pb::FieldDescriptor::TYPE_INT32},
  };
  for (const Case& c : cases) {
    const pb::FieldDescriptor* id = Field(c.message, "id");
    ASSERT_NE(id, nullptr) << c.message;
    // Compares the declared proto type, not the C++ type, so a switch from int32 to sint32 would
    // fail too although both are int32_t in C++.
    EXPECT_EQ(id->type(), c.type) << c.message;
  }
}

// A field with presence can tell "not set" from a zero or empty value. Message fields have it, as
// do scalars declared optional; plain proto3 scalars do not.
TEST(Contract, Presence) {
  struct Case {
    std::string_view message, field;
    bool presence;
  } cases[] = {
      {"Scenario", "description", true},
      {"Scenario", "image", true},
      {"Game", "started_at", true},
      {"Game", "ended_at", true},
      {"AnswerScore", "score", true},
      {"SetTeamAnswerScoreReq", "score", true},
      {"UploadScenarioArchiveRsp", "check", true},
      {"Scenario", "name", false},
      {"Game", "description", false},
      {"UpdateScenarioReq", "description", false},
      {"Team", "actions_count", false},
  };
  for (const Case& c : cases) {
    const pb::FieldDescriptor* field = Field(c.message, c.field);
    ASSERT_NE(field, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(field->has_presence(), c.presence) << c.message << "." << c.field;
  }
  // Presence shows in JSON even when zero values are written: an unset score is left out,
  // a zero score is not.
  pb::util::JsonPrintOptions all;
  // Without this option a fresh message would print as {}, because fields without presence are
  // skipped at their default value.
  all.always_print_primitive_fields = true;
  qs::AnswerScore score;
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(score, &json, all).ok());
  // The two plain strings are written although empty, while the unset score is missing.
  EXPECT_EQ(json, R"({"questionCode":"","answer":""})");
  // Assigning zero still marks the field as set, which is the difference the second print has to
  // show.
  score.set_score(0);
  // Empties the buffer so that the comparison below covers the second print alone.
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(score, &json, all).ok());
  EXPECT_EQ(json, R"({"questionCode":"","answer":"","score":0})");
}

// Declaration order is the JSON output order of a story, so it differs from number order.
TEST(Contract, StoryDeclaresIntroductionFirst) {
  // field(i) follows the order of declaration and number() gives the wire tag. Sorted by number
  // the order would be places, introduction, questions.
  const pb::Descriptor* story = qs::Story::descriptor();
  // Guards the fixed indices below and makes a newly added field fail until its position is
  // settled here.
  ASSERT_EQ(story->field_count(), 3);
  EXPECT_EQ(story->field(0)->name(), "introduction");
  // The numbers are pinned along with the order, because moving a declaration must not renumber
  // it: the binary encoding identifies fields by number.
  EXPECT_EQ(story->field(0)->number(), 2);
  EXPECT_EQ(story->field(1)->name(), "places");
  EXPECT_EQ(story->field(1)->number(), 1);
  EXPECT_EQ(story->field(2)->name(), "questions");
  EXPECT_EQ(story->field(2)->number(), 3);
}

}  // namespace
