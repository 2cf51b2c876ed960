// Every method of QuillmoorServer, once: X(Name, Request, Answer, level, lane, head), in the
// service's declaration order. The handler declarations (server.h), their registration
// (server.cpp) and the access table (access_levels.h) are all made from this list, so a new
// method is its proto entry, one row here and its handler.
//
//   level  the Level a caller must pass; the registration checks it before the handler runs
//   lane   the rpc::MethodTable::Blocking lane the handler runs on
//   head   the rpc::MethodTable::Head: when a direct gRPC call sends its response head
//
// Lanes: the test calls, the documents and GetPermissions touch no service (kNever). The four
// that hash a password wait on the hasher for tens of milliseconds (kLong), so a burst of log-ins
// cannot hold every worker that team play needs. The rest wait on PostgreSQL or the object store
// (kMayBlock) and send their head as a worker takes the call; the two downloads set response
// headers, so theirs goes with the answer (they change nothing).
#pragma once

// clang-format off
#define QM_METHODS(X)                                                                                      \
  X(Ping, api::PingReq, api::PingRsp, kPublic, kNever, kEarly)                                             \
  X(Echo, api::EchoReq, api::EchoRsp, kPublic, kNever, kEarly)                                             \
  X(Signup, api::SignupReq, api::SignupRsp, kPublic, kLong, kEarly)                                        \
  X(RefreshPassword, api::RefreshPasswordReq, api::RefreshPasswordRsp, kPublic, kLong, kEarly)             \
  X(Login, api::LoginReq, api::LoginRsp, kPublic, kLong, kEarly)                                           \
  X(Refresh, api::RefreshReq, api::RefreshRsp, kPublic, kMayBlock, kEarly)                                 \
  X(DeleteAccount, api::DeleteAccountReq, api::DeleteAccountRsp, kSignedIn, kLong, kEarly)                 \
  X(GetTerms, api::GetTermsReq, api::GetTermsRsp, kPublic, kNever, kEarly)                                 \
  X(GetPrivacy, api::GetPrivacyReq, api::GetPrivacyRsp, kPublic, kNever, kEarly)                           \
  X(GetConsent, api::GetConsentReq, api::GetConsentRsp, kPublic, kNever, kEarly)                           \
  X(GetUsers, api::GetUsersReq, api::GetUsersRsp, kAdmin, kMayBlock, kEarly)                               \
  X(GetUserById, api::GetUserByIdReq, api::GetUserByIdRsp, kAdmin, kMayBlock, kEarly)                      \
  X(GetMe, api::GetMeReq, api::GetMeRsp, kSignedIn, kMayBlock, kEarly)                                     \
  X(AddUserRole, api::AddUserRoleReq, api::AddUserRoleRsp, kAdmin, kMayBlock, kEarly)                      \
  X(DeleteUserRole, api::DeleteUserRoleReq, api::DeleteUserRoleRsp, kAdmin, kMayBlock, kEarly)             \
  X(GetPermissions, api::GetPermissionsReq, api::GetPermissionsRsp, kSignedIn, kNever, kEarly)             \
  X(UploadFile, api::UploadFileReq, api::UploadFileRsp, kAuthor, kMayBlock, kEarly)                        \
  X(DownloadFile, api::DownloadFileReq, google::api::HttpBody, kPublic, kMayBlock, kWithAnswer)            \
  X(AddScenario, api::AddScenarioReq, api::AddScenarioRsp, kAuthor, kMayBlock, kEarly)                     \
  X(GetMyScenarios, api::GetMyScenariosReq, api::GetMyScenariosRsp, kAuthor, kMayBlock, kEarly)            \
  X(GetScenariosCatalog, api::GetScenariosCatalogReq, api::GetScenariosCatalogRsp, kPublic, kMayBlock,     \
    kEarly)                                                                                                \
  X(GetFullScenario, api::GetScenarioReq, api::GetScenarioRsp, kAuthor, kMayBlock, kEarly)                 \
  X(GetScenario, api::GetScenarioReq, api::GetScenarioRsp, kPublic, kMayBlock, kEarly)                     \
  X(UpdateScenario, api::UpdateScenarioReq, api::UpdateScenarioRsp, kAuthor, kMayBlock, kEarly)            \
  X(PublicScenario, api::PublicScenarioReq, api::PublicScenarioRsp, kAuthor, kMayBlock, kEarly)            \
  X(DraftScenario, api::DraftScenarioReq, api::DraftScenarioRsp, kAdmin, kMayBlock, kEarly)                \
  X(DeleteScenario, api::DeleteScenarioReq, api::DeleteScenarioRsp, kAuthor, kMayBlock, kEarly)            \
  X(AddScenarioPlace, api::AddScenarioPlaceReq, api::AddScenarioPlaceRsp, kAuthor, kMayBlock, kEarly)      \
  X(UpdateScenarioPlace, api::UpdateScenarioPlaceReq, api::UpdateScenarioPlaceRsp, kAuthor, kMayBlock,     \
    kEarly)                                                                                                \
  X(DeleteScenarioPlace, api::DeleteScenarioPlaceReq, api::DeleteScenarioPlaceRsp, kAuthor, kMayBlock,     \
    kEarly)                                                                                                \
  X(AddScenarioQuestion, api::AddScenarioQuestionReq, api::AddScenarioQuestionRsp, kAuthor, kMayBlock,     \
    kEarly)                                                                                                \
  X(UpdateScenarioQuestion, api::UpdateScenarioQuestionReq, api::UpdateScenarioQuestionRsp, kAuthor,       \
    kMayBlock, kEarly)                                                                                     \
  X(DeleteScenarioQuestion, api::DeleteScenarioQuestionReq, api::DeleteScenarioQuestionRsp, kAuthor,       \
    kMayBlock, kEarly)                                                                                     \
  X(UpdateScenarioIntro, api::UpdateScenarioIntroReq, api::UpdateScenarioIntroRsp, kAuthor, kMayBlock,     \
    kEarly)                                                                                                \
  X(DownloadScenarioArchive, api::DownloadScenarioArchiveReq, google::api::HttpBody, kAuthor, kMayBlock,   \
    kWithAnswer)                                                                                           \
  X(UploadScenarioArchive, google::api::HttpBody, api::UploadScenarioArchiveRsp, kAuthor, kMayBlock,       \
    kEarly)                                                                                                \
  X(AddGame, api::AddGameReq, api::AddGameRsp, kOrganizer, kMayBlock, kEarly)                              \
  X(GetGames, api::GetGamesReq, api::GetGamesRsp, kOrganizer, kMayBlock, kEarly)                           \
  X(GetGame, api::GetGameReq, api::GetGameRsp, kOrganizer, kMayBlock, kEarly)                              \
  X(GetGameAnswers, api::GetGameAnswersReq, api::GetGameAnswersRsp, kOrganizer, kMayBlock, kEarly)         \
  X(UpdateGame, api::UpdateGameReq, api::UpdateGameRsp, kOrganizer, kMayBlock, kEarly)                     \
  X(StartGame, api::StartGameReq, api::StartGameRsp, kOrganizer, kMayBlock, kEarly)                        \
  X(PauseGame, api::PauseGameReq, api::PauseGameRsp, kOrganizer, kMayBlock, kEarly)                        \
  X(PlayGame, api::PlayGameReq, api::PlayGameRsp, kOrganizer, kMayBlock, kEarly)                           \
  X(FinishGame, api::FinishGameReq, api::FinishGameRsp, kOrganizer, kMayBlock, kEarly)                     \
  X(ResetGame, api::ResetGameReq, api::ResetGameRsp, kOrganizer, kMayBlock, kEarly)                        \
  X(DeleteGame, api::DeleteGameReq, api::DeleteGameRsp, kOrganizer, kMayBlock, kEarly)                     \
  X(AddTeam, api::AddTeamReq, api::AddTeamRsp, kOrganizer, kMayBlock, kEarly)                              \
  X(UpdateTeam, api::UpdateTeamReq, api::UpdateTeamRsp, kOrganizer, kMayBlock, kEarly)                     \
  X(DeleteTeam, api::DeleteTeamReq, api::DeleteTeamRsp, kOrganizer, kMayBlock, kEarly)                     \
  X(GiveTeamApplications, api::GiveTeamApplicationsReq, api::GiveTeamApplicationsRsp, kOrganizer,          \
    kMayBlock, kEarly)                                                                                     \
  /* Team play: guarded by the team id and password in the request, not by a token. */                     \
  X(GetTeamStory, api::GetTeamStoryReq, api::GetTeamStoryRsp, kPublic, kMayBlock, kEarly)                  \
  X(AddTeamAction, api::AddTeamActionReq, api::AddTeamActionRsp, kPublic, kMayBlock, kEarly)               \
  /* An author's tool: an organiser who is not an author may not take a move back. */                      \
  X(DeleteLastTeamAction, api::DeleteLastTeamActionReq, api::DeleteLastTeamActionRsp, kAuthor, kMayBlock,  \
    kEarly)                                                                                                \
  X(GetTeamAnswers, api::GetTeamAnswersReq, api::GetTeamAnswersRsp, kPublic, kMayBlock, kEarly)            \
  X(SubmitTeamAnswers, api::SubmitTeamAnswersReq, api::SubmitTeamAnswersRsp, kPublic, kMayBlock, kEarly)   \
  X(SetTeamAnswerScore, api::SetTeamAnswerScoreReq, api::SetTeamAnswerScoreRsp, kOrganizer, kMayBlock,     \
    kEarly)                                                                                                \
  /* Reads the scenario and asks the object store about its files. */                                      \
  X(CheckScenario, api::CheckScenarioReq, api::CheckScenarioRsp, kAuthor, kMayBlock, kEarly)
// clang-format on
