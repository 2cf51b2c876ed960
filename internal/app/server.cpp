#include "internal/app/server.h"

namespace quillmoor::app {

// A fifth argument names the Head: how a direct gRPC call sends its response head.
#define QM_HANDLER_OF(Method, Req, Rsp, blocking, ...)                                   \
  table.Add<Req, Rsp>(                                                                    \
      #Method, [this](const Context& c, const Req& q, Rsp& r) { return Method(c, q, r); }, \
      rpc::MethodTable::Blocking::blocking __VA_OPT__(, rpc::MethodTable::Head::__VA_ARGS__))
#define QM_HANDLER(Method, Req, Rsp, blocking) QM_HANDLER_OF(Method, api::Req, api::Rsp, blocking)

void Server::Register(rpc::MethodTable::Builder& table) {
  // The test calls and the built-in documents touch no service, so they never block.
  QM_HANDLER(Ping, PingReq, PingRsp, kNever);
  QM_HANDLER(Echo, EchoReq, EchoRsp, kNever);
  QM_HANDLER(GetTerms, GetTermsReq, GetTermsRsp, kNever);
  QM_HANDLER(GetPrivacy, GetPrivacyReq, GetPrivacyRsp, kNever);
  QM_HANDLER(GetConsent, GetConsentReq, GetConsentRsp, kNever);

  // The four that hash a password wait on the hasher for tens of milliseconds: a burst of
  // log-ins must not hold every worker that team play needs.
  QM_HANDLER(Signup, SignupReq, SignupRsp, kLong);
  QM_HANDLER(Login, LoginReq, LoginRsp, kLong);
  QM_HANDLER(Refresh, RefreshReq, RefreshRsp, kMayBlock);
  QM_HANDLER(RefreshPassword, RefreshPasswordReq, RefreshPasswordRsp, kLong);
  QM_HANDLER(DeleteAccount, DeleteAccountReq, DeleteAccountRsp, kLong);
  QM_HANDLER(GetUsers, GetUsersReq, GetUsersRsp, kMayBlock);
  QM_HANDLER(GetUserById, GetUserByIdReq, GetUserByIdRsp, kMayBlock);
  QM_HANDLER(GetMe, GetMeReq, GetMeRsp, kMayBlock);
  QM_HANDLER(AddUserRole, AddUserRoleReq, AddUserRoleRsp, kMayBlock);
  QM_HANDLER(DeleteUserRole, DeleteUserRoleReq, DeleteUserRoleRsp, kMayBlock);
  // A lookup in a fixed table.
  QM_HANDLER(GetPermissions, GetPermissionsReq, GetPermissionsRsp, kNever);

  // Everything below waits on PostgreSQL or the object store, so it runs on the worker pool,
  // and a gRPC call of it gets its response head as soon as a worker takes it. The two
  // downloads set response headers, so theirs goes with the answer (they change nothing).
  QM_HANDLER(UploadFile, UploadFileReq, UploadFileRsp, kMayBlock);
  QM_HANDLER_OF(DownloadFile, api::DownloadFileReq, google::api::HttpBody, kMayBlock, kWithAnswer);
  QM_HANDLER(AddScenario, AddScenarioReq, AddScenarioRsp, kMayBlock);
  QM_HANDLER(GetMyScenarios, GetMyScenariosReq, GetMyScenariosRsp, kMayBlock);
  QM_HANDLER(GetScenariosCatalog, GetScenariosCatalogReq, GetScenariosCatalogRsp, kMayBlock);
  QM_HANDLER(GetFullScenario, GetScenarioReq, GetScenarioRsp, kMayBlock);
  QM_HANDLER(GetScenario, GetScenarioReq, GetScenarioRsp, kMayBlock);
  QM_HANDLER(UpdateScenario, UpdateScenarioReq, UpdateScenarioRsp, kMayBlock);
  QM_HANDLER(PublicScenario, PublicScenarioReq, PublicScenarioRsp, kMayBlock);
  QM_HANDLER(DraftScenario, DraftScenarioReq, DraftScenarioRsp, kMayBlock);
  QM_HANDLER(DeleteScenario, DeleteScenarioReq, DeleteScenarioRsp, kMayBlock);
  QM_HANDLER(AddScenarioPlace, AddScenarioPlaceReq, AddScenarioPlaceRsp, kMayBlock);
  QM_HANDLER(UpdateScenarioPlace, UpdateScenarioPlaceReq, UpdateScenarioPlaceRsp, kMayBlock);
  QM_HANDLER(DeleteScenarioPlace, DeleteScenarioPlaceReq, DeleteScenarioPlaceRsp, kMayBlock);
  QM_HANDLER(AddScenarioQuestion, AddScenarioQuestionReq, AddScenarioQuestionRsp, kMayBlock);
  QM_HANDLER(UpdateScenarioQuestion, UpdateScenarioQuestionReq, UpdateScenarioQuestionRsp, kMayBlock);
  QM_HANDLER(DeleteScenarioQuestion, DeleteScenarioQuestionReq, DeleteScenarioQuestionRsp, kMayBlock);
  QM_HANDLER(UpdateScenarioIntro, UpdateScenarioIntroReq, UpdateScenarioIntroRsp, kMayBlock);
  QM_HANDLER_OF(DownloadScenarioArchive, api::DownloadScenarioArchiveReq, google::api::HttpBody, kMayBlock,
                kWithAnswer);
  QM_HANDLER_OF(UploadScenarioArchive, google::api::HttpBody, api::UploadScenarioArchiveRsp, kMayBlock);

  QM_HANDLER(AddGame, AddGameReq, AddGameRsp, kMayBlock);
  QM_HANDLER(GetGames, GetGamesReq, GetGamesRsp, kMayBlock);
  QM_HANDLER(GetGame, GetGameReq, GetGameRsp, kMayBlock);
  QM_HANDLER(GetGameAnswers, GetGameAnswersReq, GetGameAnswersRsp, kMayBlock);
  QM_HANDLER(UpdateGame, UpdateGameReq, UpdateGameRsp, kMayBlock);
  QM_HANDLER(StartGame, StartGameReq, StartGameRsp, kMayBlock);
  QM_HANDLER(PauseGame, PauseGameReq, PauseGameRsp, kMayBlock);
  QM_HANDLER(PlayGame, PlayGameReq, PlayGameRsp, kMayBlock);
  QM_HANDLER(FinishGame, FinishGameReq, FinishGameRsp, kMayBlock);
  QM_HANDLER(ResetGame, ResetGameReq, ResetGameRsp, kMayBlock);
  QM_HANDLER(DeleteGame, DeleteGameReq, DeleteGameRsp, kMayBlock);
  QM_HANDLER(AddTeam, AddTeamReq, AddTeamRsp, kMayBlock);
  QM_HANDLER(UpdateTeam, UpdateTeamReq, UpdateTeamRsp, kMayBlock);
  QM_HANDLER(DeleteTeam, DeleteTeamReq, DeleteTeamRsp, kMayBlock);
  QM_HANDLER(GiveTeamApplications, GiveTeamApplicationsReq, GiveTeamApplicationsRsp, kMayBlock);
  QM_HANDLER(GetTeamStory, GetTeamStoryReq, GetTeamStoryRsp, kMayBlock);
  QM_HANDLER(AddTeamAction, AddTeamActionReq, AddTeamActionRsp, kMayBlock);
  QM_HANDLER(DeleteLastTeamAction, DeleteLastTeamActionReq, DeleteLastTeamActionRsp, kMayBlock);
  QM_HANDLER(GetTeamAnswers, GetTeamAnswersReq, GetTeamAnswersRsp, kMayBlock);
  QM_HANDLER(SubmitTeamAnswers, SubmitTeamAnswersReq, SubmitTeamAnswersRsp, kMayBlock);
  QM_HANDLER(SetTeamAnswerScore, SetTeamAnswerScoreReq, SetTeamAnswerScoreRsp, kMayBlock);
  // Reads the scenario and asks the object store about its files.
  QM_HANDLER(CheckScenario, CheckScenarioReq, CheckScenarioRsp, kMayBlock);
}

#undef QM_HANDLER
#undef QM_HANDLER_OF

}  // namespace quillmoor::app
