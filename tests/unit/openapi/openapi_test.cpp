// The OpenAPI document built into the binary, checked setting by setting, and the generator's
// refusals of descriptors it cannot render.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/quillmoor_openapi.h"
#include "proto/openapi_gen/openapi_gen.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;
using ::quillmoor::test::IsOk;

// How an operation takes its body: not at all, as a reference to the definition of the whole
// request, or as an object schema written in place because some request fields are bound to the
// path.
enum Body { kNoBody, kRef, kInline };

// One expected operation of the service. The tests find the operation in the document by verb and
// path and compare the other fields with it. Rows are filled by position, so a new field must be
// added to each row in the same place.
struct Op {
  std::string_view method;
  std::string_view verb;
  std::string_view path;
  // The one tag the operation must carry; a second tag in the document fails the comparison.
  std::string_view tag;
  std::string_view summary;
  bool no_token;                 // "security": [] on the operation
  std::string_view path_params;  // "name:type[/format] ...", in template order
  std::string_view query;        // the same for query parameters
  Body body;
  std::string_view body_ref;    // definition of a kRef body
  std::string_view body_props;  // property names of the body schema, in order
  std::string_view response;    // definition of the 200 response
  // Property names of the response definition, separated by spaces and in document order. Empty
  // means a message without fields, as for PingRsp.
  std::string_view response_props;
};

constexpr std::string_view kTeams = "Команда";
constexpr std::string_view kPlay = "Ходы";
constexpr std::string_view kGames = "Игры";
constexpr std::string_view kScenarios = "Сценарии";
constexpr std::string_view kAuth = "Регистрация и вход";
constexpr std::string_view kDocs = "Документы";
constexpr std::string_view kUsers = "Пользователи";
constexpr std::string_view kPlaces = "Точки сценария";
constexpr std::string_view kQuestions = "Вопросы сценария";
constexpr std::string_view kFiles = "Файлы";
// The service name doubles as the tag of Ping and Echo, and it is the one tag declared at the top
// level of the document.
constexpr std::string_view kService = "QuillmoorServer";

// A 32-bit id is rendered as a JSON integer.
constexpr std::string_view kId32 = "id:integer/int32";
// A 64-bit id is rendered as a string, since the protobuf JSON mapping writes 64-bit integers as
// strings. The routes under /api/teams/{id} use this form, except UpdateTeam.
constexpr std::string_view kId64 = "id:string/int64";

// clang-format off
const Op kOps[] = {
    {"Ping", "get", "/api/test/ping", kService, "Проверить доступность", true, "", "", kNoBody, "", "", "PingRsp", ""},
    {"Echo", "post", "/api/test/echo", kService, "Проверить обработку данных", true, "", "text:string", kNoBody, "", "", "EchoRsp", "text"},
    {"Signup", "post", "/api/auth/signup", kAuth, "Зарегистрироваться", true, "", "", kRef, "SignupReq", "username email acceptTerms acceptPrivacy", "SignupRsp", "error"},
    {"RefreshPassword", "post", "/api/auth/refresh-password", kAuth, "Обновить пароль", true, "", "", kRef, "RefreshPasswordReq", "email", "RefreshPasswordRsp", "error"},
    {"Login", "post", "/api/auth/login", kAuth, "Войти и получить токена доступа", true, "", "", kRef, "LoginReq", "email password", "LoginRsp", "error accessToken refreshToken"},
    {"Refresh", "post", "/api/auth/refresh", kAuth, "Обновить токена доступа", true, "", "", kRef, "RefreshReq", "refreshToken", "RefreshRsp", "error accessToken refreshToken"},
    {"DeleteAccount", "delete", "/api/auth/delete-account", kAuth, "Удалить учётную запись и персональные данные", false, "", "", kNoBody, "", "", "DeleteAccountRsp", "error"},
    {"GetTerms", "get", "/api/terms", kDocs, "Получить текст Пользовательского соглашения (оферты)", false, "", "", kNoBody, "", "", "GetTermsRsp", "error text"},
    {"GetPrivacy", "get", "/api/privacy", kDocs, "Получить текст Политики конфиденциальности", false, "", "", kNoBody, "", "", "GetPrivacyRsp", "error text"},
    {"GetConsent", "get", "/api/consent", kDocs, "Получить текст Согласия на обработку персональных данных", false, "", "", kNoBody, "", "", "GetConsentRsp", "error text"},
    {"GetUsers", "get", "/api/users", kUsers, "Получить всех пользователей", false, "", "", kNoBody, "", "", "GetUsersRsp", "error users"},
    {"GetUserById", "get", "/api/users/{id}", kUsers, "Получить пользователя по id", false, kId32, "", kNoBody, "", "", "GetUserByIdRsp", "error user"},
    {"GetMe", "get", "/api/users/me", kUsers, "Получить информацию о себе", false, "", "", kNoBody, "", "", "GetMeRsp", "error user"},
    {"AddUserRole", "post", "/api/users/{id}/role/add", kUsers, "Добавить пользователю роль", false, kId32, "", kInline, "", "role", "AddUserRoleRsp", "error"},
    {"DeleteUserRole", "post", "/api/users/{id}/role/delete", kUsers, "Забрать у пользователя роль", false, kId32, "", kInline, "", "role", "DeleteUserRoleRsp", "error"},
    {"GetPermissions", "get", "/api/ui/permissions", "Доступы", "Получить список доступных элементов интерфейса", false, "", "", kNoBody, "", "", "GetPermissionsRsp", "error permissions"},
    {"UploadFile", "post", "/api/files/upload", kFiles, "Загрузить файл", false, "", "", kRef, "UploadFileReq", "filename data", "UploadFileRsp", "error filename file_type"},
    {"DownloadFile", "get", "/api/files/{filename}", kFiles, "Получить файл", false, "filename:string", "", kNoBody, "", "", "apiHttpBody", "contentType data extensions"},
    {"AddScenario", "post", "/api/scenario", kScenarios, "Создать сценарий", false, "", "", kRef, "AddScenarioReq", "name", "AddScenarioRsp", "error id"},
    {"GetMyScenarios", "get", "/api/my-scenarios", kScenarios, "Получить свои сценарии", false, "", "", kNoBody, "", "", "GetMyScenariosRsp", "error scenarios"},
    {"GetScenariosCatalog", "get", "/api/catalog", kScenarios, "Получить каталог сценариев", false, "", "", kNoBody, "", "", "GetScenariosCatalogRsp", "error scenarios"},
    {"GetFullScenario", "get", "/api/scenarios/{id}/full", kScenarios, "Получить сценарий со всеми деталями по id", false, kId32, "", kNoBody, "", "", "GetScenarioRsp", "error scenario"},
    {"GetScenario", "get", "/api/scenarios/{id}", kScenarios, "Получить сценарий по id", false, kId32, "", kNoBody, "", "", "GetScenarioRsp", "error scenario"},
    {"UpdateScenario", "put", "/api/scenarios/{id}", kScenarios, "Редактировать сценарий", false, kId32, "", kInline, "", "name description image", "UpdateScenarioRsp", "error"},
    {"PublicScenario", "put", "/api/scenarios/{id}/public", kScenarios, "Опубликовать сценарий", false, kId32, "", kInline, "", "", "PublicScenarioRsp", "error"},
    {"DraftScenario", "put", "/api/scenarios/{id}/draft", kScenarios, "Снять с публикации сценарий", false, kId32, "", kInline, "", "", "DraftScenarioRsp", "error"},
    {"DeleteScenario", "delete", "/api/scenarios/{id}", kScenarios, "Удалить сценарий", false, kId32, "", kNoBody, "", "", "DeleteScenarioRsp", "error"},
    {"AddScenarioPlace", "post", "/api/scenarios/{id}/places", kPlaces, "Создать точку сценария", false, kId32, "", kInline, "", "place", "AddScenarioPlaceRsp", "error"},
    {"UpdateScenarioPlace", "put", "/api/scenarios/{id}/places/{code}", kPlaces, "Обновить точку сценария", false, "id:integer/int32 code:string", "", kInline, "", "place", "UpdateScenarioPlaceRsp", "error"},
    {"DeleteScenarioPlace", "delete", "/api/scenarios/{id}/places/{code}", kPlaces, "Удалить точку сценария", false, "id:integer/int32 code:string", "", kNoBody, "", "", "DeleteScenarioPlaceRsp", "error"},
    {"AddScenarioQuestion", "post", "/api/scenarios/{id}/questions", kQuestions, "Создать вопрос дела", false, kId32, "", kInline, "", "question", "AddScenarioQuestionRsp", "error"},
    {"UpdateScenarioQuestion", "put", "/api/scenarios/{id}/questions/{code}", kQuestions, "Обновить вопрос дела", false, "id:integer/int32 code:string", "", kInline, "", "question", "UpdateScenarioQuestionRsp", "error"},
    {"DeleteScenarioQuestion", "delete", "/api/scenarios/{id}/questions/{code}", kQuestions, "Удалить вопрос дела", false, "id:integer/int32 code:string", "", kNoBody, "", "", "DeleteScenarioQuestionRsp", "error"},
    {"UpdateScenarioIntro", "put", "/api/scenarios/{id}/introduction", kScenarios, "Обновить введение сценария", false, kId32, "", kInline, "", "introduction", "UpdateScenarioIntroRsp", "error"},
    {"DownloadScenarioArchive", "get", "/api/scenarios/{id}/archive", kScenarios, "Скачать сценарий архивом (со всеми материалами и картинками)", false, kId32, "", kNoBody, "", "", "apiHttpBody", "contentType data extensions"},
    {"UploadScenarioArchive", "post", "/api/scenarios/archive", kScenarios, "Создать сценарий из архива", false, "", "", kRef, "apiHttpBody", "contentType data extensions", "UploadScenarioArchiveRsp", "error id check"},
    {"AddGame", "post", "/api/games", kGames, "Создать игру", false, "", "", kRef, "AddGameReq", "name description startAt scenarioId", "AddGameRsp", "error id"},
    {"GetGames", "get", "/api/games", kGames, "Получить игры", false, "", "", kNoBody, "", "", "GetGamesRsp", "error games"},
    {"GetGame", "get", "/api/games/{id}", kGames, "Получить игру", false, kId32, "", kNoBody, "", "", "GetGameRsp", "error game"},
    {"GetGameAnswers", "get", "/api/games/{gameId}/answers", kGames, "Получить ответы команд на вопросы дела (для оценки организатором)", false, "gameId:integer/int32", "", kNoBody, "", "", "GetGameAnswersRsp", "error questions teams"},
    {"UpdateGame", "put", "/api/games/{id}", kGames, "Обновить игру", false, kId32, "", kInline, "", "name description startAt scenarioId", "UpdateGameRsp", "error"},
    {"StartGame", "put", "/api/games/{id}/start", kGames, "Начать игру", false, kId32, "", kInline, "", "", "StartGameRsp", "error"},
    {"PauseGame", "put", "/api/games/{id}/pause", kGames, "Остановить игру", false, kId32, "", kInline, "", "", "PauseGameRsp", "error"},
    {"PlayGame", "put", "/api/games/{id}/play", kGames, "Продолжить игру", false, kId32, "", kInline, "", "", "PlayGameRsp", "error"},
    {"FinishGame", "put", "/api/games/{id}/finish", kGames, "Закончить игру", false, kId32, "", kInline, "", "", "FinishGameRsp", "error"},
    {"ResetGame", "put", "/api/games/{id}/reset", kGames, "Сбросить игру", false, kId32, "", kInline, "", "", "ResetGameRsp", "error"},
    {"DeleteGame", "delete", "/api/games/{id}", kGames, "Удалить игру", false, kId32, "", kNoBody, "", "", "DeleteGameRsp", "error"},
    {"AddTeam", "post", "/api/teams", kTeams, "Создать команду", false, "", "", kRef, "AddTeamReq", "gameId name", "AddTeamRsp", "error id password"},
    {"UpdateTeam", "put", "/api/teams/{id}", kTeams, "Обновить команду", false, kId32, "", kInline, "", "name", "UpdateTeamRsp", "error"},
    {"DeleteTeam", "delete", "/api/teams/{id}", kTeams, "Удалить команду", false, kId64, "", kNoBody, "", "", "DeleteTeamRsp", "error"},
    {"GiveTeamApplications", "post", "/api/teams/{id}/applications", kTeams, "Выдать улику", false, kId64, "", kInline, "", "name", "GiveTeamApplicationsRsp", "error"},
    {"GetTeamStory", "get", "/api/teams/{id}/story", kPlay, "Получить ходы", true, kId64, "password:string", kNoBody, "", "", "GetTeamStoryRsp", "error story game"},
    {"AddTeamAction", "post", "/api/teams/{id}/actions", kPlay, "Сделать ход", true, kId64, "", kInline, "", "password code", "AddTeamActionRsp", "error"},
    {"DeleteLastTeamAction", "delete", "/api/teams/{id}/last-actions", kPlay, "Удалить последний ход", false, kId64, "", kNoBody, "", "", "DeleteLastTeamActionRsp", "error"},
    {"GetTeamAnswers", "get", "/api/teams/{id}/answers", kPlay, "Получить ответы команды на вопросы дела", true, kId64, "password:string", kNoBody, "", "", "GetTeamAnswersRsp", "error answers"},
    {"SubmitTeamAnswers", "post", "/api/teams/{id}/answers", kPlay, "Отправить ответы команды на вопросы дела", true, kId64, "", kInline, "", "password answers", "SubmitTeamAnswersRsp", "error"},
    {"SetTeamAnswerScore", "put", "/api/teams/{id}/answers/{questionCode}/score", kGames, "Выставить балл команде за ответ на вопрос дела", false, "id:string/int64 questionCode:string", "", kInline, "", "score", "SetTeamAnswerScoreRsp", "error"},
    {"CheckScenario", "get", "/api/scenarios/{id}/check", kScenarios, "Проверить сценарий", false, kId32, "", kNoBody, "", "", "CheckScenarioRsp", "error findings"},
};
// clang-format on

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  // Extraction skips white space, so an empty text gives an empty list. That is what an operation
  // without parameters of a kind must match.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Definition names: messages of the service's package carry its last component as prefix.
std::string Definition(std::string_view name) {
  // Messages from other packages are given in the tables with their prefix already in place, such
  // as apiHttpBody, rpcStatus and protobufAny. The test is case-sensitive, and the service's own
  // message names begin with a capital, so they do not match by accident.
  if (name.starts_with("api") || name.starts_with("rpc") || name.starts_with("protobuf")) {
    return std::string(name);
  }
  // For example, User becomes quillmoor_serverUser.
  return "quillmoor_server" + std::string(name);
}

// Builds the full reference text: Ref("LoginReq") gives #/definitions/quillmoor_serverLoginReq,
// and Ref("rpcStatus") gives #/definitions/rpcStatus.
std::string Ref(std::string_view name) { return "#/definitions/" + Definition(name); }

// Order-insensitive comparison form.
nlohmann::json Plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Loads the embedded document once for the whole suite and shares it read-only between the tests.
// The helpers below return references into that one document, so these stay valid until the suite
// is torn down.
class Document : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bytes = quillmoor::openapi::Find("doc.json");
    ASSERT_TRUE(bytes.has_value()) << "doc.json is not embedded";
    raw_ = new std::string(*bytes);
    // The ordered JSON type keeps keys in the order of the text. PropertyNames and the byte
    // comparison in DeterministicRendering both depend on it; a sorting type would lose the
    // declaration order.
    doc_ = new Json(Json::parse(*raw_));
  }
  static void TearDownTestSuite() {
    delete doc_;
    delete raw_;
  }

  static const Json& Doc() { return *doc_; }
  // Finds the operation by its path and verb. A missing one gives a null value instead of an
  // exception, so a test can assert is_object() and report which row failed.
  static const Json& Operation(const Op& op) {
    // Static, because the function returns a reference that must outlive the call.
    static const Json kMissing;
    const Json& paths = Doc().at("paths");
    if (!paths.contains(op.path) || !paths.at(op.path).contains(op.verb)) return kMissing;
    return paths.at(op.path).at(op.verb);
  }
  // The schema a $ref points at, or the schema itself.
  static const Json& Resolve(const Json& schema) {
    if (!schema.contains("$ref")) return schema;
    std::string ref = schema.at("$ref");
    // Cuts the leading #/definitions/ so that the remainder is the key: #/definitions/rpcStatus
    // gives rpcStatus. A reference to a definition that does not exist makes at() throw, which
    // fails the test.
    return Doc().at("definitions").at(ref.substr(std::string("#/definitions/").size()));
  }
  // Joins the property names with single spaces in document order, the form used in the tables. A
  // schema without properties gives an empty text, so messages without fields need no special case
  // in the tests.
  static std::string PropertyNames(const Json& schema) {
    std::string names;
    if (!schema.contains("properties")) return names;
    for (const auto& [name, _] : schema.at("properties").items()) {
      names += (names.empty() ? "" : " ") + name;
    }
    return names;
  }

  // The embedded text byte for byte, kept beside the parsed form because parsing loses the layout
  // that DeterministicRendering compares.
  static std::string* raw_;
  // The parsed form of raw_. Both objects are owned by the fixture, created in SetUpTestSuite and
  // deleted in TearDownTestSuite.
  static Json* doc_;
};
std::string* Document::raw_ = nullptr;
Json* Document::doc_ = nullptr;

TEST_F(Document, TopLevelSettings) {
  EXPECT_EQ(Doc().at("swagger"), "2.0");
  // Compared through Plain, so the order of keys inside info does not matter here, only the keys
  // and their values.
  EXPECT_EQ(Plain(Doc().at("info")),
            nlohmann::json::parse(R"({"title":"Документация сервиса \"Quillmoor\"","version":"v0.1.0"})"));
  EXPECT_EQ(Plain(Doc().at("consumes")), nlohmann::json::parse(R"(["application/json"])"));
  EXPECT_EQ(Plain(Doc().at("produces")), nlohmann::json::parse(R"(["application/json"])"));
  EXPECT_EQ(Plain(Doc().at("tags")), nlohmann::json::parse(R"([{"name":"QuillmoorServer"}])"));
  EXPECT_EQ(Plain(Doc().at("securityDefinitions")), nlohmann::json::parse(R"({"BearerAuth":{
      "type":"apiKey","in":"header","name":"Authorization",
      "description":"Authentication token, prefixed by Bearer: Bearer <token>"}})"));
  // This requirement applies to each operation that has no security entry of its own, which is why
  // the tests below look for the absence of that key as well as for an empty list.
  EXPECT_EQ(Plain(Doc().at("security")), nlohmann::json::parse(R"([{"BearerAuth":[]}])"));
}

// Compares verb and path pairs as sets, so a route missing from the document and a route missing
// from kOps both fail, and the printed difference shows which one it is.
TEST_F(Document, EveryMethodIsOneOperation) {
  std::set<std::string> want;
  for (const Op& op : kOps) want.insert(std::string(op.verb) + " " + std::string(op.path));
  std::set<std::string> got;
  int count = 0;
  for (const auto& [path, item] : Doc().at("paths").items()) {
    if (path.ends_with("/events")) continue;  // the event streams: no methods of the service
    for (const auto& [verb, _] : item.items()) {
      got.insert(verb + " " + path);
      ++count;
    }
  }
  // Pins the number of service operations outright. Adding a method therefore means a new row in
  // kOps and a new number here.
  EXPECT_EQ(count, 58);
  EXPECT_EQ(got, want);
}

// The two event streams the front serves beside the service's routes.
TEST_F(Document, TheEventStreamsAreTwoGetOperationsOfTextEventStream) {
  // Expected form of one stream. Unlike in Op, the parameters are written as name:location, for
  // example password:query, because what matters here is where each value travels.
  struct Stream {
    const char* path;
    const char* tag;
    bool no_token;
    const char* params;
  };
  // The team stream needs no bearer token and takes the team password as a query parameter, while
  // the game stream falls under the top-level requirement. Last-Event-ID is the header an event
  // stream client sends when it reconnects.
  const Stream streams[] = {{"/api/games/{id}/events", "Игры", false, "id:path Last-Event-ID:header"},
                            {"/api/teams/{id}/events", "Ходы", true, "id:path password:query Last-Event-ID:header"}};
  int count = 0;
  for (const auto& [path, item] : Doc().at("paths").items()) count += path.ends_with("/events") ? 1 : 0;
  // Together with the table this catches a third stream path: EveryMethodIsOneOperation skips
  // paths ending in /events, so a new one would otherwise go unnoticed.
  EXPECT_EQ(count, 2);
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.path);
    ASSERT_TRUE(Doc().at("paths").contains(s.path));
    const Json& item = Doc().at("paths").at(s.path);
    // The path may carry nothing but the get operation, so a second verb on it fails here.
    ASSERT_EQ(item.size(), 1u);
    const Json& get = item.at("get");
    EXPECT_EQ(Plain(get.at("produces")), nlohmann::json::array({"text/event-stream"}));
    EXPECT_EQ(Plain(get.at("tags")), nlohmann::json::array({s.tag}));
    // The mere presence of the key matters. An empty list lifts the top-level requirement, while a
    // missing key leaves it in force.
    EXPECT_EQ(get.contains("security"), s.no_token);
    if (s.no_token) {
      EXPECT_EQ(Plain(get.at("security")), nlohmann::json::array());
    }
    std::string params;
    for (const Json& p : get.at("parameters")) {
      // Builds the same text as the table, in document order, so the order of the parameters is
      // checked too. The game stream gives id:path Last-Event-ID:header.
      params += (params.empty() ? "" : " ") + p.at("name").get<std::string>() + ":" + p.at("in").get<std::string>();
    }
    EXPECT_EQ(params, s.params);
    EXPECT_EQ(get.at("responses").at("default").at("schema").at("$ref"), "#/definitions/rpcStatus");
    // The wording is left free; there just has to be some.
    EXPECT_FALSE(get.value("summary", "").empty());
  }
}

// Checks the descriptive settings of each operation in the table and counts the ones that need no
// token.
TEST_F(Document, OperationIdsTagsSummariesAndSecurity) {
  int no_token = 0;
  for (const Op& op : kOps) {
    SCOPED_TRACE(op.method);
    const Json& operation = Operation(op);
    // Stops on a missing operation with its verb and path in the message. The lookups below would
    // otherwise throw on the null value without saying which route was meant.
    ASSERT_TRUE(operation.is_object()) << op.verb << " " << op.path;
    // The id is the service name, an underscore and the method name, as in QuillmoorServer_Login.
    // Renaming either one changes the id that generated clients may build on.
    EXPECT_EQ(operation.value("operationId", ""), "QuillmoorServer_" + std::string(op.method));
    EXPECT_EQ(operation.value("summary", ""), op.summary);
    EXPECT_EQ(Plain(operation.at("tags")), nlohmann::json::array({std::string(op.tag)}));
    if (op.no_token) {
      ++no_token;
      ASSERT_TRUE(operation.contains("security"));
      // The list must be present and empty. A list naming a scheme would demand a token again.
      EXPECT_EQ(Plain(operation.at("security")), nlohmann::json::array());
    } else {
      // No override: the top-level BearerAuth applies.
      EXPECT_FALSE(operation.contains("security"));
    }
    // Just one operation carries a long description, checked word for word. For the others the key
    // must be absent, so a description added to another method has to be entered here as well.
    if (op.method == "DeleteAccount") {
      EXPECT_EQ(operation.value("description", ""),
                "Удаляет учётную запись и персональные данные текущего пользователя (ст. 21 "
                "152-ФЗ). Требует заголовок X-Password с паролем учётной записи (подтверждение "
                "владельца; пароль не передаётся в URL).");
    } else {
      EXPECT_FALSE(operation.contains("description"));
    }
  }
  // Counts the rows marked no_token: six for the ping, echo and authentication methods and four
  // for team play. Opening another operation without a token therefore needs a deliberate change
  // of this number.
  EXPECT_EQ(no_token, 10);
}

// Sorts the parameters of each operation by location, then compares path and query parameters with
// the table and the body with the expected kind of schema.
TEST_F(Document, Parameters) {
  // Gives the notation of the table, name:type or name:type/format. An int32 id becomes
  // id:integer/int32, and a plain string has no slash part. A missing name or type shows up as a
  // question mark and fails the comparison.
  auto describe = [](const Json& parameter) {
    std::string text = parameter.value("name", "?") + ":" + parameter.value("type", "?");
    if (parameter.contains("format")) text += "/" + parameter.value("format", "");
    return text;
  };
  for (const Op& op : kOps) {
    SCOPED_TRACE(op.method);
    const Json& operation = Operation(op);
    ASSERT_TRUE(operation.is_object());
    std::vector<std::string> path;
    std::vector<std::string> query;
    // Points into the parameters list below, which stays alive and unchanged for the rest of the
    // iteration.
    std::vector<const Json*> bodies;
    // An operation without parameters may omit the key, in which case an empty list takes its
    // place and the loop has nothing to do.
    const Json parameters = operation.value("parameters", Json::array());
    for (const Json& parameter : parameters) {
      const std::string in = parameter.value("in", "");
      if (in == "path") {
        // The fallback is the opposite of the expected value, so a parameter that omits required
        // fails as well. The same trick is used for query parameters with the values reversed:
        // required must be written out as false.
        EXPECT_EQ(parameter.value("required", false), true) << describe(parameter);
        path.push_back(describe(parameter));
      } else if (in == "query") {
        EXPECT_EQ(parameter.value("required", true), false) << describe(parameter);
        query.push_back(describe(parameter));
      } else if (in == "body") {
        EXPECT_EQ(parameter.value("name", ""), "body");
        EXPECT_EQ(parameter.value("required", false), true);
        bodies.push_back(&parameter);
      } else {
        // The service's methods use no other location. A header or form parameter fails here
        // instead of being ignored.
        ADD_FAILURE() << "parameter in " << in;
      }
    }
    // Order counts: path parameters must appear as in the route template, for example id before
    // code in /api/scenarios/{id}/places/{code}.
    EXPECT_EQ(path, Words(op.path_params));
    EXPECT_EQ(query, Words(op.query));
    if (op.body == kNoBody) {
      EXPECT_TRUE(bodies.empty());
      // Leaves only after the path and query checks, so operations without a body are still
      // checked for those.
      continue;
    }
    // Must hold before front() is used below, since front() on an empty vector is undefined.
    ASSERT_EQ(bodies.size(), 1u);
    const Json& schema = bodies.front()->at("schema");
    if (op.body == kRef) {
      // A request without path fields can be reused whole, so the body refers to its definition.
      // AddTeam points at AddTeamReq.
      EXPECT_EQ(schema.value("$ref", ""), Ref(op.body_ref));
    } else {
      // The request less its path-bound fields, inline.
      EXPECT_FALSE(schema.contains("$ref"));
      EXPECT_EQ(schema.value("type", ""), "object");
    }
    // Resolve follows a reference and returns an inline schema as it is, so one comparison serves
    // both kinds. For UpdateTeam only name is left, because id is in the path; StartGame has
    // nothing left and gives an empty text.
    EXPECT_EQ(PropertyNames(Resolve(schema)), op.body_props);
  }
}

// Each operation documents exactly two answers: the success under 200 with its own message, and
// default for failures with the shared rpcStatus.
TEST_F(Document, Responses) {
  for (const Op& op : kOps) {
    SCOPED_TRACE(op.method);
    const Json& responses = Operation(op).at("responses");
    // With the size fixed at two and both keys read below, no further status code can appear
    // unnoticed.
    EXPECT_EQ(responses.size(), 2u);
    const Json& ok = responses.at("200");
    EXPECT_EQ(ok.value("description", ""), "A successful response.");
    EXPECT_EQ(ok.at("schema").value("$ref", ""), Ref(op.response));
    // Follows the reference to the definition, so the check covers the fields of the response
    // message and their order, not just its name.
    EXPECT_EQ(PropertyNames(Resolve(ok.at("schema"))), op.response_props);
    const Json& error = responses.at("default");
    EXPECT_EQ(error.value("description", ""), "An unexpected error response.");
    EXPECT_EQ(error.at("schema").value("$ref", ""), Ref("rpcStatus"));
  }
  // The error schema is compared in full, because each operation's default answer refers to it and
  // a change here would change the documented failures of the whole service.
  EXPECT_EQ(Plain(Doc().at("definitions").at("rpcStatus")), nlohmann::json::parse(R"({
      "type":"object","properties":{
        "code":{"type":"integer","format":"int32"},
        "message":{"type":"string"},
        "details":{"type":"array","items":{"$ref":"#/definitions/protobufAny"}}}})"));
  // Declares just @type and leaves further members open through an empty additionalProperties,
  // since the remaining content depends on the type that is packed.
  EXPECT_EQ(Plain(Doc().at("definitions").at("protobufAny")), nlohmann::json::parse(R"({
      "type":"object","properties":{"@type":{"type":"string"}},"additionalProperties":{}})"));
}

// JSON names of the shared records, in declaration order (which is the JSON output order).
TEST_F(Document, SharedRecords) {
  // Each row is a definition and its property names. The order is part of the check, so moving a
  // field in a message fails here. Note file_type, which keeps its underscore while the other
  // names of several words are in camel case.
  const std::pair<std::string_view, std::string_view> kRecords[] = {
      {"User", "id username email roles isActive createdAt"},
      {"Scenario", "id name description image story status author updatedAt createdAt publishedAt"},
      {"Story", "introduction places questions"},
      {"Introduction", "text audio"},
      {"Place", "code name text image hidden applications doors keys"},
      {"Application", "name image file_type"},
      {"Door", "code name keys"},
      {"Key", "name"},
      {"Question", "code text answer"},
      {"Answer", "questionCode answer"},
      {"AnswerScore", "questionCode answer score"},
      {"TeamAnswers", "team answers"},
      {"Game", "id name description startAt status scenario teams startedAt endedAt"},
      {"Team", "id name status password actionsCount applications"},
      {"apiHttpBody", "contentType data extensions"},
      {"ScenarioFinding", "kind code message"},
      {"ScenarioCheck", "findings"},
  };
  for (const auto& [record, properties] : kRecords) {
    SCOPED_TRACE(record);
    const Json& definitions = Doc().at("definitions");
    // Asserted before the at() calls, so that a missing record is reported under its own name and
    // the remaining lines are not reached.
    ASSERT_TRUE(definitions.contains(Definition(record)));
    EXPECT_EQ(definitions.at(Definition(record)).value("type", ""), "object");
    EXPECT_EQ(PropertyNames(definitions.at(Definition(record))), properties);
  }
}

// Schemas of single properties: every kind of field type, wherever it is rendered.
TEST_F(Document, PropertyTypes) {
  // One property whose schema is checked in full. The expected schema is JSON text and is compared
  // after parsing, so spacing and key order in it do not matter.
  struct Case {
    std::string_view where;  // a definition, or "body:<Method>" for an inline body schema
    std::string_view property;
    std::string_view schema;
  };
  // Samples scalar types, timestamps as date-time, bytes as a byte string, nested messages as
  // references and repeated fields as arrays, both in definitions and in inline bodies. An integer
  // of 32 bits stays a number with format int32.
  const Case kCases[] = {
      {"User", "id", R"({"type":"integer","format":"int32"})"},
      {"User", "email", R"({"type":"string"})"},
      {"User", "roles", R"({"type":"array","items":{"type":"string"}})"},
      {"User", "isActive", R"({"type":"boolean"})"},
      {"User", "createdAt", R"({"type":"string","format":"date-time"})"},
      {"Scenario", "description", R"({"type":"string"})"},
      {"Scenario", "story", R"({"$ref":"#/definitions/quillmoor_serverStory"})"},
      {"Scenario", "author", R"({"$ref":"#/definitions/quillmoor_serverUser"})"},
      {"Story", "places", R"({"type":"array","items":{"$ref":"#/definitions/quillmoor_serverPlace"}})"},
      {"Place", "hidden", R"({"type":"boolean"})"},
      {"Place", "keys", R"({"type":"array","items":{"$ref":"#/definitions/quillmoor_serverKey"}})"},
      {"Game", "teams", R"({"type":"array","items":{"$ref":"#/definitions/quillmoor_serverTeam"}})"},
      {"Game", "startedAt", R"({"type":"string","format":"date-time"})"},
      {"Team", "actionsCount", R"({"type":"integer","format":"int32"})"},
      {"TeamAnswers", "team", R"({"$ref":"#/definitions/quillmoor_serverTeam"})"},
      {"GetGameAnswersRsp", "teams",
       R"({"type":"array","items":{"$ref":"#/definitions/quillmoor_serverTeamAnswers"}})"},
      {"UploadFileReq", "data", R"({"type":"string","format":"byte"})"},
      {"CheckScenarioRsp", "findings",
       R"({"type":"array","items":{"$ref":"#/definitions/quillmoor_serverScenarioFinding"}})"},
      {"UploadScenarioArchiveRsp", "check", R"({"$ref":"#/definitions/quillmoor_serverScenarioCheck"})"},
      {"ScenarioFinding", "kind", R"({"type":"string"})"},
      {"AddGameReq", "startAt", R"({"type":"string","format":"date-time"})"},
      {"AddGameReq", "scenarioId", R"({"type":"integer","format":"int32"})"},
      {"AddTeamReq", "gameId", R"({"type":"integer","format":"int32"})"},
      {"apiHttpBody", "data", R"({"type":"string","format":"byte"})"},
      {"apiHttpBody", "extensions", R"({"type":"array","items":{"$ref":"#/definitions/protobufAny"}})"},
      {"body:UpdateGame", "startAt", R"({"type":"string","format":"date-time"})"},
      {"body:UpdateGame", "scenarioId", R"({"type":"integer","format":"int32"})"},
      {"body:AddScenarioPlace", "place", R"({"$ref":"#/definitions/quillmoor_serverPlace"})"},
      {"body:UpdateScenarioIntro", "introduction", R"({"$ref":"#/definitions/quillmoor_serverIntroduction"})"},
      {"body:SubmitTeamAnswers", "answers",
       R"({"type":"array","items":{"$ref":"#/definitions/quillmoor_serverAnswer"}})"},
      {"body:SetTeamAnswerScore", "score",
       R"({"type":"integer","format":"int32","title":"Балл; отсутствует — сбросить выставленный балл"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.where) + "." + std::string(c.property));
    // Stays null when the row names a method that is not in kOps or has no body parameter; the
    // assertion below then reports it.
    const Json* schema = nullptr;
    if (c.where.starts_with("body:")) {
      for (const Op& op : kOps) {
        // The 5 is the length of body:, so body:UpdateGame is compared as UpdateGame.
        if (op.method != c.where.substr(5)) continue;
        for (const Json& parameter : Operation(op).at("parameters")) {
          // The pointer leads into the shared document, because Operation returns a reference to
          // it. It therefore stays valid after the loops end.
          if (parameter.value("in", "") == "body") schema = &parameter.at("schema");
        }
      }
    } else {
      schema = &Doc().at("definitions").at(Definition(c.where));
    }
    ASSERT_NE(schema, nullptr);
    // Checked one step at a time, so that a missing property is reported by the assertion and does
    // not end in an exception from at().
    ASSERT_TRUE(schema->contains("properties"));
    ASSERT_TRUE(schema->at("properties").contains(c.property));
    EXPECT_EQ(Plain(schema->at("properties").at(c.property)), nlohmann::json::parse(c.schema));
  }
}

// Every title and description inside a schema, anywhere in the document, byte for byte: nothing
// missing, nothing else (developer comments never leak in).
TEST_F(Document, TitlesAndDescriptions) {
  // Keys are the place of the text, a space and its kind. The place is a definition or
  // body:Method, followed by a dot and the property name. Line breaks inside a description are
  // part of the expected value.
  const std::map<std::string, std::string> kWant = {
      {"quillmoor_serverAnswer title", "Ответ команды на вопрос дела"},
      {"quillmoor_serverAnswer.questionCode title", "Код вопроса"},
      {"quillmoor_serverAnswer.answer title", "Текст ответа команды"},
      {"quillmoor_serverAnswerScore title", "Ответ команды с баллом (для панели организатора)"},
      {"quillmoor_serverAnswerScore.score title", "Балл, выставленный организатором; отсутствует, если ещё не оценено"},
      {"quillmoor_serverTeamAnswers title", "Ответы одной команды на вопросы дела"},
      {"quillmoor_serverQuestion description",
       "Вопрос дела - вопрос, на который команда должна ответить в конце игры.\n"
       "Правильный ответ (answer) виден только автору сценария и организаторам\n"
       "(при оценке ответов команд), команде не передаётся."},
      {"quillmoor_serverQuestion.code title", "Код вопроса - используется при отправке ответов командой"},
      {"quillmoor_serverQuestion.text title", "Текст вопроса"},
      {"quillmoor_serverQuestion.answer title", "Правильный ответ (справка для организатора при оценке)"},
      {"body:SetTeamAnswerScore.score title", "Балл; отсутствует — сбросить выставленный балл"},
      {"quillmoor_serverApplication.file_type description",
       "Тип файла улики: image | pdf | audio. Значение выводится сервером из\n"
       "расширения файла (см. file_storage.FileType); пустое значение возможно\n"
       "только для legacy-строк без расширения."},
      {"quillmoor_serverUploadFileRsp.file_type description",
       "Тип загруженного файла: image | pdf | audio (определяется сервером по\n"
       "содержимому). Удобен редактору для предзаполнения file_type улики."},
  };
  // Filled by the walk below and compared as a whole at the end, so one run shows the full
  // difference.
  std::map<std::string, std::string> got;
  // Texts of a schema and of its properties (and their items).
  auto collect = [&](const std::string& where, const Json& schema, auto& self) -> void {
    // Records both kinds of text found directly on this schema before going deeper. Key example:
    // quillmoor_serverAnswer.answer title.
    for (const char* kind : {"title", "description"}) {
      if (schema.contains(kind)) got[where + " " + kind] = schema.at(kind).get<std::string>();
    }
    // The element schema of an array keeps the place of the array itself, so a text on the
    // elements would appear under the property's own key.
    if (schema.contains("items")) self(where, schema.at("items"), self);
    if (schema.contains("properties")) {
      for (const auto& [name, property] : schema.at("properties").items()) {
        // The lambda has no name inside its own body and receives itself as a parameter in order
        // to recurse. It does not follow references; the referenced definitions are visited by the
        // loop over definitions instead, which also keeps messages that contain each other from
        // recursing without end.
        self(where + "." + name, property, self);
      }
    }
  };
  // Takes in each definition of the document, including those that no table above mentions, so a
  // stray text anywhere among them is found.
  for (const auto& [name, schema] : Doc().at("definitions").items()) collect(name, schema, collect);
  for (const Op& op : kOps) {
    for (const Json& parameter : Operation(op).value("parameters", Json::array())) {
      if (parameter.contains("schema")) {
        // Matters for inline bodies, whose properties appear nowhere else. A body that is a plain
        // reference adds no entry here.
        collect("body:" + std::string(op.method), parameter.at("schema"), collect);
      }
      // The parameter object itself must have no description; texts are accepted only inside its
      // schema.
      EXPECT_FALSE(parameter.contains("description")) << op.method;
    }
  }
  // Equality of the two maps fails both for a text that disappeared and for one that was not
  // expected.
  EXPECT_EQ(got, kWant);
}

// The build renders the document from the descriptor set and adds the front's extra paths;
// doing it again gives the same bytes, pretty-printed with a 2-space indent and non-ASCII text
// as it is.
TEST_F(Document, DeterministicRendering) {
  // The path of the descriptor set comes from a macro, and the set is binary protobuf data, so it
  // is opened in binary mode and read whole before parsing.
  std::ifstream in(QUILLMOOR_DESCRIPTOR_SET, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(bytes.str()));
  auto first = quillmoor::openapi_gen::Render(set);
  ASSERT_THAT(first, IsOk());
  auto second = quillmoor::openapi_gen::Render(set);
  ASSERT_THAT(second, IsOk());
  // Two renderings of the same set in one process must agree, which catches output that depends on
  // the iteration order of unordered containers.
  EXPECT_EQ(*first, *second);
  std::ifstream extra_in(QUILLMOOR_OPENAPI_EXTRA, std::ios::binary);
  std::stringstream extra;
  extra << extra_in.rdbuf();
  // Repeats the second step on the first rendering: the result with the extra paths, not the bare
  // rendering, must match the embedded text.
  auto with_streams = quillmoor::openapi_gen::AddPaths(*first, extra.str());
  ASSERT_THAT(with_streams, IsOk());
  // Ties the embedded document to the present descriptor set and extra paths: if the embedded copy
  // is out of step with either, the bytes differ.
  EXPECT_EQ(*with_streams, *raw_);
  // Parsing and printing again with an indent of 2 and a closing newline must give back the same
  // bytes. This also proves that the ordered type kept the order of the keys.
  EXPECT_EQ(*raw_, Doc().dump(2) + "\n");
  EXPECT_NE(raw_->find("\"title\": \"Документация сервиса \\\"Quillmoor\\\"\""), std::string::npos);
}

// ---- Refusals, on a small service of its own ----

void AddWithDependencies(const pb::FileDescriptor* file, std::set<std::string>& added, pb::FileDescriptorSet& set) {
  // A file imported by several others is added once. The set is shared between calls, so two roots
  // with common imports do not repeat them either.
  if (added.contains(file->name())) return;
  // Imports go in before the file itself, so each file in the set comes after the ones it depends
  // on. A descriptor pool filled in that order finds each import already present.
  for (int i = 0; i < file->dependency_count(); ++i) AddWithDependencies(file->dependency(i), added, set);
  added.insert(file->name());
  file->CopyTo(set.add_file());
}

// A small valid proto file in text format: one message, one method and the document option with
// its scheme, security and answers. Its options are extensions in square brackets, so both option
// files must be linked into the test for parsing to work. As it renders without error by itself, a
// refusal in a test comes from the method that was added.
constexpr std::string_view kFixture = R"pb(
  name: "fixture.proto"
  package: "fixture.v1"
  syntax: "proto3"
  dependency: "google/api/annotations.proto"
  dependency: "quillmoor/openapi/options.proto"
  message_type {
    name: "Req"
    field { name: "id" number: 1 type: TYPE_INT64 label: LABEL_OPTIONAL }
    field { name: "note" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
  options {
    [quillmoor.openapi.document] {
      info { title: "T" version: "v1" }
      security_definitions {
        key: "Key"
        value { type: TYPE_API_KEY in: IN_HEADER name: "X-Key" }
      }
      security { schemes: "Key" }
      responses {
        success_description: "ok"
        error { description: "failed" }
      }
    }
  }
  service {
    name: "Svc"
    method {
      name: "Get"
      input_type: ".fixture.v1.Req"
      output_type: ".fixture.v1.Req"
      options {
        [google.api.http] { get: "/v1/things/{id}" }
        [quillmoor.openapi.operation] { summary: "Get a thing" }
      }
    }
  }
)pb";

// Renders the fixture, with one more method when a text is given. The caller gets the generator's
// result unchanged, so the same helper serves the success test and the refusals.
quillmoor::Result<std::string> RenderFixture(std::string_view extra_method) {
  pb::FileDescriptorProto fixture;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(std::string(kFixture), &fixture));
  if (!extra_method.empty()) {
    // The text is merged into a fresh method of the one service, after Get. That order shows in
    // the message about two methods serving the same route, which names Get first.
    EXPECT_TRUE(pb::TextFormat::MergeFromString(std::string(extra_method), fixture.mutable_service(0)->add_method()));
  }
  pb::FileDescriptorSet set;
  std::set<std::string> added;
  // The option files are taken from the descriptors compiled into the test binary, so no proto
  // files have to be found on disk. A file that is not linked in gives null.
  const pb::FileDescriptor* options =
      pb::DescriptorPool::generated_pool()->FindFileByName("quillmoor/openapi/options.proto");
  const pb::FileDescriptor* annotations =
      pb::DescriptorPool::generated_pool()->FindFileByName("google/api/annotations.proto");
  EXPECT_NE(options, nullptr);
  EXPECT_NE(annotations, nullptr);
  // Both option files and their imports go in ahead of the fixture, which depends on them and is
  // appended last.
  AddWithDependencies(options, added, set);
  AddWithDependencies(annotations, added, set);
  *set.add_file() = fixture;
  return quillmoor::openapi_gen::Render(set);
}

TEST(Generator, RendersTheFixture) {
  auto doc = RenderFixture("");
  ASSERT_THAT(doc, IsOk());
  const Json json = Json::parse(*doc);
  const Json& operation = json.at("paths").at("/v1/things/{id}").at("get");
  EXPECT_EQ(operation.at("operationId"), "Svc_Get");
  // The fixture sets no tags, so the service name is used as the only one.
  EXPECT_EQ(Plain(operation.at("tags")), nlohmann::json::parse(R"(["Svc"])"));
  // The id appears in the route and becomes a required path parameter, with its int64 type given
  // as a string. The field note is bound to nothing in a get request, so it becomes an optional
  // query parameter.
  EXPECT_EQ(Plain(operation.at("parameters")), nlohmann::json::parse(R"([
      {"name":"id","in":"path","required":true,"type":"string","format":"int64"},
      {"name":"note","in":"query","required":false,"type":"string"}])"));
  EXPECT_EQ(Plain(json.at("security")), nlohmann::json::parse(R"([{"Key":[]}])"));
  // The prefix is the last component of the package: fixture.v1 and Req give v1Req.
  EXPECT_TRUE(json.at("definitions").contains("v1Req"));
}

// Adds one method with a single defect to the fixture in each case, except for the bare method,
// and expects an error that names the culprit, so that whoever runs the generator can find it.
TEST(Generator, RefusesWhatItCannotRender) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view error;
  };
  // The method without options lacks both a rule and a summary, and its expected message shows
  // that the missing rule is reported first. The route conflict uses the same verb and template as
  // Get, and the unknown scheme is one that the document option does not define.
  const Case kCases[] = {
      {"no http rule",
       R"pb(name: "NoRule"
            input_type: ".fixture.v1.Req"
            output_type: ".fixture.v1.Req"
            options {
              [quillmoor.openapi.operation] { summary: "s" }
            })pb",
       "method fixture.v1.Svc.NoRule has no google.api.http rule"},
      {"no summary",
       R"pb(name: "NoSummary"
            input_type: ".fixture.v1.Req"
            output_type: ".fixture.v1.Req"
            options {
              [google.api.http] { post: "/v1/x" }
            })pb",
       "method fixture.v1.Svc.NoSummary has no summary"},
      {"no options at all", R"pb(name: "Bare" input_type: ".fixture.v1.Req" output_type: ".fixture.v1.Req")pb",
       "method fixture.v1.Svc.Bare has no google.api.http rule"},
      {"unknown security scheme",
       R"pb(name: "Sec"
            input_type: ".fixture.v1.Req"
            output_type: ".fixture.v1.Req"
            options {
              [google.api.http] { post: "/v1/sec" }
              [quillmoor.openapi.operation] {
                summary: "s"
                security { requirements { schemes: "Nope" } }
              }
            })pb",
       "security scheme Nope is not defined"},
      {"same verb and path twice",
       R"pb(name: "Again"
            input_type: ".fixture.v1.Req"
            output_type: ".fixture.v1.Req"
            options {
              [google.api.http] { get: "/v1/things/{id}" }
              [quillmoor.openapi.operation] { summary: "s" }
            })pb",
       "methods fixture.v1.Svc.Get and fixture.v1.Svc.Again both serve get /v1/things/{id}"},
      {"path variable without field",
       R"pb(name: "Var"
            input_type: ".fixture.v1.Req"
            output_type: ".fixture.v1.Req"
            options {
              [google.api.http] { get: "/v1/other/{missing}" }
              [quillmoor.openapi.operation] { summary: "s" }
            })pb",
       "path variable missing is no field of fixture.v1.Req"},
      {"streaming",
       R"pb(name: "Stream"
            input_type: ".fixture.v1.Req"
            output_type: ".fixture.v1.Req"
            server_streaming: true
            options {
              [google.api.http] { get: "/v1/stream" }
              [quillmoor.openapi.operation] { summary: "s" }
            })pb",
       "method fixture.v1.Svc.Stream streams"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = RenderFixture(c.method);
    // Asserted first, because error() may be read only when there is no value.
    ASSERT_FALSE(doc.has_value());
    // Searches for the expected text inside the message, so the generator may add context around
    // it. The full message is printed when the search fails.
    EXPECT_NE(doc.error().Text().find(c.error), std::string::npos) << doc.error().Text();
  }
}

// A set whose files carry no document option gives the generator no title or version to work with,
// so it must refuse and name the option that is needed.
TEST(Generator, NeedsTheDocumentOption) {
  pb::FileDescriptorSet set;
  std::set<std::string> added;
  // Adds the annotations file and its imports but not the fixture, so no file here sets the
  // option.
  AddWithDependencies(pb::DescriptorPool::generated_pool()->FindFileByName("google/api/annotations.proto"), added, set);
  auto doc = quillmoor::openapi_gen::Render(set);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().Text().find("quillmoor.openapi.document"), std::string::npos);
}

}  // namespace

namespace {

// Works on short texts of its own, without descriptors, since AddPaths takes the document and the
// extra paths as plain JSON text.
TEST(Generator, AddsExtraPathsAfterItsOwnAndRefusesRepeats) {
  const std::string doc = "{\"swagger\": \"2.0\", \"paths\": {\"/a\": {\"get\": {}}}}";
  auto added =
      quillmoor::openapi_gen::AddPaths(doc, R"({"paths": {"/b": {"get": {"produces": ["text/event-stream"]}}}})");
  ASSERT_THAT(added, IsOk());
  // Three things are pinned: the document's own keys keep their order, /b follows /a, and the
  // one-line input comes out with an indent of 2 and a closing newline.
  EXPECT_EQ(*added,
            "{\n  \"swagger\": \"2.0\",\n  \"paths\": {\n    \"/a\": {\n      \"get\": {}\n    },\n"
            "    \"/b\": {\n      \"get\": {\n        \"produces\": [\n          \"text/event-stream\"\n"
            "        ]\n      }\n    }\n  }\n}\n");
  // In turn: a path the document already has, even with an empty item; paths that is a list; a top
  // level that is no object; text that is not valid JSON; and an object without paths. Each must
  // give an error and no merged document.
  for (const char* extra : {R"({"paths": {"/a": {}}})", R"({"paths": []})", "[]", "{", R"({"other": {}})"}) {
    EXPECT_FALSE(quillmoor::openapi_gen::AddPaths(doc, extra).has_value()) << extra;
  }
}

}  // namespace
