#include "internal/app/server.h"

namespace quillmoor::app {

#define QM_HANDLER(Method, Req, Rsp, blocking)                                                   \
  table.Add<api::Req, api::Rsp>(                                                                 \
      #Method, [this](const Context& c, const api::Req& q, api::Rsp& r) { return Method(c, q, r); }, \
      rpc::MethodTable::Blocking::blocking)

void Server::Register(rpc::MethodTable::Builder& table) {
  // The test calls and the built-in documents touch no service, so they never block.
  QM_HANDLER(Ping, PingReq, PingRsp, kNever);
  QM_HANDLER(Echo, EchoReq, EchoRsp, kNever);
  QM_HANDLER(GetTerms, GetTermsReq, GetTermsRsp, kNever);
  QM_HANDLER(GetPrivacy, GetPrivacyReq, GetPrivacyRsp, kNever);
  QM_HANDLER(GetConsent, GetConsentReq, GetConsentRsp, kNever);

  QM_HANDLER(Signup, SignupReq, SignupRsp, kMayBlock);
  QM_HANDLER(Login, LoginReq, LoginRsp, kMayBlock);
  QM_HANDLER(Refresh, RefreshReq, RefreshRsp, kMayBlock);
  QM_HANDLER(RefreshPassword, RefreshPasswordReq, RefreshPasswordRsp, kMayBlock);
  QM_HANDLER(DeleteAccount, DeleteAccountReq, DeleteAccountRsp, kMayBlock);
  QM_HANDLER(GetUsers, GetUsersReq, GetUsersRsp, kMayBlock);
  QM_HANDLER(GetUserById, GetUserByIdReq, GetUserByIdRsp, kMayBlock);
  QM_HANDLER(GetMe, GetMeReq, GetMeRsp, kMayBlock);
  QM_HANDLER(AddUserRole, AddUserRoleReq, AddUserRoleRsp, kMayBlock);
  QM_HANDLER(DeleteUserRole, DeleteUserRoleReq, DeleteUserRoleRsp, kMayBlock);
  // A lookup in a fixed table.
  QM_HANDLER(GetPermissions, GetPermissionsReq, GetPermissionsRsp, kNever);
}

#undef QM_HANDLER

}  // namespace quillmoor::app
