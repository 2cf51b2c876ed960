// The API handler object: one method per call of QuillmoorServer. Handlers check the caller's
// level, convert between API messages and service records, and call one service operation.
#pragma once

#include <set>
#include <string>

#include "internal/platform/rpc/rpc_server.h"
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
  users_service::UsersService& users;
  const ui_service::UiService& ui;
};

class Server {
 public:
  explicit Server(Services services) : services_(services) {}

  // Registers every implemented handler; the rest answer UNIMPLEMENTED after authorisation.
  void Register(rpc::MethodTable::Builder& table);

  // Test calls and documents.
  Result<void> Ping(const Context& ctx, const api::PingReq& req, api::PingRsp& rsp);
  Result<void> Echo(const Context& ctx, const api::EchoReq& req, api::EchoRsp& rsp);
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

 private:
  Services services_;
};

}  // namespace quillmoor::app
