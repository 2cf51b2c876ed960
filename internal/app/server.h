// The API handler object: one method per call of QuillmoorServer. Handlers check the caller's
// level, convert between API messages and service records, and call one service operation.
#pragma once

#include <set>
#include <string>

#include "google/api/httpbody.pb.h"
#include "internal/modules/formatter_utils/formatter.h"
#include "internal/modules/string_tools/string_tools.h"
#include "internal/platform/rpc/rpc_server.h"
#include "internal/services/file_service/file_service.h"
#include "internal/services/game_service/game_service.h"
#include "internal/services/scenarios_service/scenarios_service.h"
#include "internal/services/ui_service/ui_service.h"
#include "internal/services/users_service/users_service.h"
#include "main.pb.h"

namespace quillmoor::app {

namespace api = ::brindle::quillmoor_server;

// Full names of the methods that need no token: the public level of the access table
// (access_levels.h), which is first held against the service, so a gap in it fails start-up.
Result<std::set<std::string, std::less<>>> PublicMethods();

// The services the handlers call, built and held by main; they outlive the Server.
struct Services {
  // These are references, so each one must be bound when the struct is built, and none can be left
  // empty or pointed at another object later. Copying the struct copies the bindings; the services
  // themselves stay shared.
  users_service::UsersService& users;
  // Bound as const, so a handler can call only const operations here, while users, files,
  // scenarios and games are bound non-const and may be changed through this struct.
  const ui_service::UiService& ui;
  file_service::FileService& files;
  scenarios_service::ScenarioService& scenarios;
  game_service::GameService& games;
  // Tidies authored names and texts on their way into a story.
  const formatter_utils::IFormatter& formatter;
  // Makes the offered file name of an archive download.
  const string_tools::IStringTools& strings;
};

// The handlers share one shape: each reads the context and a const request, fills rsp in place and
// returns Result<void>, whose error means that the call itself failed. The document calls report a
// missing text inside rsp instead, so a successful result alone does not prove that rsp holds what
// was asked for. The class has no data but its service references: nothing of one call stays in
// the object for the next, and whatever calls share lives in the services.
class Server {
 public:
  // The bundle is copied, so the Services object passed in may be a temporary, but the objects it
  // refers to must stay alive for as long as a handler can run. explicit keeps a Services from
  // turning into a Server by silent conversion.
  explicit Server(Services services) : services_(services) {}

  // Registers every implemented handler; the rest answer UNIMPLEMENTED after authorisation.
  void Register(rpc::MethodTable::Builder& table);

  // Test calls and documents.
  Result<void> Ping(const Context& ctx, const api::PingReq& req, api::PingRsp& rsp);
  // Sends the request's text back unchanged, empty text included; Ping, by contrast, leaves its
  // response untouched.
  Result<void> Echo(const Context& ctx, const api::EchoReq& req, api::EchoRsp& rsp);
  // When the document is not found, the call still succeeds: rsp gets its error field set and its
  // text left unset. A client must therefore look at error before it uses text. GetPrivacy and
  // GetConsent follow the same rule.
  Result<void> GetTerms(const Context& ctx, const api::GetTermsReq& req, api::GetTermsRsp& rsp);
  Result<void> GetPrivacy(const Context& ctx, const api::GetPrivacyReq& req, api::GetPrivacyRsp& rsp);
  Result<void> GetConsent(const Context& ctx, const api::GetConsentReq& req, api::GetConsentRsp& rsp);

  // Accounts, users and interface permissions.
  Result<void> Signup(const Context& ctx, const api::SignupReq& req, api::SignupRsp& rsp);
  Result<void> Login(const Context& ctx, const api::LoginReq& req, api::LoginRsp& rsp);
  Result<void> Refresh(const Context& ctx, const api::RefreshReq& req, api::RefreshRsp& rsp);
  Result<void> RefreshPassword(const Context& ctx, const api::RefreshPasswordReq& req,
                               api::RefreshPasswordRsp& rsp);
  Result<void> DeleteAccount(const Context& ctx, const api::DeleteAccountReq& req, api::DeleteAccountRsp& rsp);
  Result<void> GetUsers(const Context& ctx, const api::GetUsersReq& req, api::GetUsersRsp& rsp);
  Result<void> GetUserById(const Context& ctx, const api::GetUserByIdReq& req, api::GetUserByIdRsp& rsp);
  Result<void> GetMe(const Context& ctx, const api::GetMeReq& req, api::GetMeRsp& rsp);
  Result<void> AddUserRole(const Context& ctx, const api::AddUserRoleReq& req, api::AddUserRoleRsp& rsp);
  Result<void> DeleteUserRole(const Context& ctx, const api::DeleteUserRoleReq& req, api::DeleteUserRoleRsp& rsp);
  Result<void> GetPermissions(const Context& ctx, const api::GetPermissionsReq& req, api::GetPermissionsRsp& rsp);

  // Files.
  Result<void> UploadFile(const Context& ctx, const api::UploadFileReq& req, api::UploadFileRsp& rsp);
  // HttpBody carries a content type and raw bytes in place of a typed message. It has no error
  // field like that of the document responses, so a failure here has to travel in the returned
  // Result.
  Result<void> DownloadFile(const Context& ctx, const api::DownloadFileReq& req, google::api::HttpBody& rsp);

  // Scenarios, their stories and archives.
  Result<void> AddScenario(const Context& ctx, const api::AddScenarioReq& req, api::AddScenarioRsp& rsp);
  Result<void> GetMyScenarios(const Context& ctx, const api::GetMyScenariosReq& req, api::GetMyScenariosRsp& rsp);
  Result<void> GetScenariosCatalog(const Context& ctx, const api::GetScenariosCatalogReq& req,
                                   api::GetScenariosCatalogRsp& rsp);
  // Takes and fills the same message types as GetScenario, so the two signatures are identical.
  // The compiler cannot notice if they are swapped where handlers are bound to method names; the
  // name alone keeps them apart.
  Result<void> GetFullScenario(const Context& ctx, const api::GetScenarioReq& req, api::GetScenarioRsp& rsp);
  Result<void> GetScenario(const Context& ctx, const api::GetScenarioReq& req, api::GetScenarioRsp& rsp);
  Result<void> UpdateScenario(const Context& ctx, const api::UpdateScenarioReq& req, api::UpdateScenarioRsp& rsp);
  Result<void> PublicScenario(const Context& ctx, const api::PublicScenarioReq& req, api::PublicScenarioRsp& rsp);
  Result<void> DraftScenario(const Context& ctx, const api::DraftScenarioReq& req, api::DraftScenarioRsp& rsp);
  Result<void> DeleteScenario(const Context& ctx, const api::DeleteScenarioReq& req, api::DeleteScenarioRsp& rsp);
  Result<void> AddScenarioPlace(const Context& ctx, const api::AddScenarioPlaceReq& req,
                                api::AddScenarioPlaceRsp& rsp);
  Result<void> UpdateScenarioPlace(const Context& ctx, const api::UpdateScenarioPlaceReq& req,
                                   api::UpdateScenarioPlaceRsp& rsp);
  Result<void> DeleteScenarioPlace(const Context& ctx, const api::DeleteScenarioPlaceReq& req,
                                   api::DeleteScenarioPlaceRsp& rsp);
  Result<void> AddScenarioQuestion(const Context& ctx, const api::AddScenarioQuestionReq& req,
                                   api::AddScenarioQuestionRsp& rsp);
  Result<void> UpdateScenarioQuestion(const Context& ctx, const api::UpdateScenarioQuestionReq& req,
                                      api::UpdateScenarioQuestionRsp& rsp);
  Result<void> DeleteScenarioQuestion(const Context& ctx, const api::DeleteScenarioQuestionReq& req,
                                      api::DeleteScenarioQuestionRsp& rsp);
  Result<void> UpdateScenarioIntro(const Context& ctx, const api::UpdateScenarioIntroReq& req,
                                   api::UpdateScenarioIntroRsp& rsp);
  // The archive leaves as raw bytes in an HttpBody, as a file does in DownloadFile, so a handler
  // failure again belongs in the Result.
  Result<void> DownloadScenarioArchive(const Context& ctx, const api::DownloadScenarioArchiveReq& req,
                                       google::api::HttpBody& rsp);
  // The one handler whose request is an HttpBody: the archive arrives as raw bytes with a content
  // type, and there is no typed request field for further arguments. The reply is an ordinary
  // message.
  Result<void> UploadScenarioArchive(const Context& ctx, const google::api::HttpBody& req,
                                     api::UploadScenarioArchiveRsp& rsp);
  Result<void> CheckScenario(const Context& ctx, const api::CheckScenarioReq& req, api::CheckScenarioRsp& rsp);

  // Games and teams, for organisers.
  Result<void> AddGame(const Context& ctx, const api::AddGameReq& req, api::AddGameRsp& rsp);
  // The list and the single-game call have message types of their own, so mixing them up does not
  // compile, unlike the two scenario reads above.
  Result<void> GetGames(const Context& ctx, const api::GetGamesReq& req, api::GetGamesRsp& rsp);
  Result<void> GetGame(const Context& ctx, const api::GetGameReq& req, api::GetGameRsp& rsp);
  // The organisers' way to the answers. GetTeamAnswers below belongs to team play and is guarded
  // by the team id and password, so the two must not trade their checks.
  Result<void> GetGameAnswers(const Context& ctx, const api::GetGameAnswersReq& req, api::GetGameAnswersRsp& rsp);
  Result<void> UpdateGame(const Context& ctx, const api::UpdateGameReq& req, api::UpdateGameRsp& rsp);
  Result<void> StartGame(const Context& ctx, const api::StartGameReq& req, api::StartGameRsp& rsp);
  Result<void> PauseGame(const Context& ctx, const api::PauseGameReq& req, api::PauseGameRsp& rsp);
  Result<void> PlayGame(const Context& ctx, const api::PlayGameReq& req, api::PlayGameRsp& rsp);
  Result<void> FinishGame(const Context& ctx, const api::FinishGameReq& req, api::FinishGameRsp& rsp);
  Result<void> ResetGame(const Context& ctx, const api::ResetGameReq& req, api::ResetGameRsp& rsp);
  Result<void> DeleteGame(const Context& ctx, const api::DeleteGameReq& req, api::DeleteGameRsp& rsp);
  Result<void> AddTeam(const Context& ctx, const api::AddTeamReq& req, api::AddTeamRsp& rsp);
  Result<void> UpdateTeam(const Context& ctx, const api::UpdateTeamReq& req, api::UpdateTeamRsp& rsp);
  Result<void> DeleteTeam(const Context& ctx, const api::DeleteTeamReq& req, api::DeleteTeamRsp& rsp);
  Result<void> GiveTeamApplications(const Context& ctx, const api::GiveTeamApplicationsReq& req,
                                    api::GiveTeamApplicationsRsp& rsp);
  Result<void> SetTeamAnswerScore(const Context& ctx, const api::SetTeamAnswerScoreReq& req,
                                  api::SetTeamAnswerScoreRsp& rsp);
  // Stands with the organisers' calls although its counterpart AddTeamAction is a team play call:
  // a team can add an action with its password, but removing one is an organiser's matter.
  Result<void> DeleteLastTeamAction(const Context& ctx, const api::DeleteLastTeamActionReq& req,
                                    api::DeleteLastTeamActionRsp& rsp);

  // Team play: guarded by the team id and password in the request, not by a token.
  Result<void> GetTeamStory(const Context& ctx, const api::GetTeamStoryReq& req, api::GetTeamStoryRsp& rsp);
  // As no token is involved in this group, a call added here must carry the team id and password
  // in its request and belong to the public level that PublicMethods returns.
  Result<void> AddTeamAction(const Context& ctx, const api::AddTeamActionReq& req, api::AddTeamActionRsp& rsp);
  Result<void> GetTeamAnswers(const Context& ctx, const api::GetTeamAnswersReq& req, api::GetTeamAnswersRsp& rsp);
  Result<void> SubmitTeamAnswers(const Context& ctx, const api::SubmitTeamAnswersReq& req,
                                 api::SubmitTeamAnswersRsp& rsp);

 private:
  // Held by value, but made of references: a Server can be copied, and the copy works on the same
  // services, yet it cannot be assigned to.
  Services services_;
};

}  // namespace quillmoor::app
