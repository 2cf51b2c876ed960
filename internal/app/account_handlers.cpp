// Accounts, users and interface permissions: each handler checks the level, makes one call to the
// account or permission service, and answers a service error as an OK answer whose only field is
// `error` (the status of the call stays OK).
#include <string>
#include <vector>

#include "internal/app/access_levels.h"
#include "internal/app/answers.h"
#include "internal/app/mapping.h"
#include "internal/app/server.h"
#include "internal/modules/processor_jwt/authorization_interceptor.h"
#include "internal/modules/processor_jwt/caller_identity.h"

namespace quillmoor::app {
namespace {

// Shared by Login and Refresh, whose answers have the same two token fields. The pair comes in as
// an rvalue, so the fill may move both strings out of it; on an error the fill is not run and the
// answer holds no token.
template <typename Rsp>
Result<void> AnswerTokens(Result<users_service::TokenPair>&& pair, Rsp& rsp) {
  return Answer(std::move(pair), rsp, [&](users_service::TokenPair& tokens) {
    rsp.set_accesstoken(std::move(tokens.AccessToken));
    rsp.set_refreshtoken(std::move(tokens.RefreshToken));
  });
}

template <typename Rsp>
Result<void> AnswerUser(Result<repos::User>&& user, Rsp& rsp) {
  return Answer(std::move(user), rsp, [&](const repos::User& one) { *rsp.mutable_user() = mapUser(one); });
}

}  // namespace

// The address and user agent come from the call's context, not from the request, so the message
// has no say in them here.
Result<void> Server::Signup(const Context& ctx, const api::SignupReq& req, api::SignupRsp& rsp) {
  ClientInfo client = clientInfoFromContext(ctx);
  return Answer(services_.users.AddUser(ctx, req.username(), req.email(), req.accept_terms(), req.accept_privacy(),
                                        client.address, client.user_agent),
                rsp);
}

Result<void> Server::Login(const Context& ctx, const api::LoginReq& req, api::LoginRsp& rsp) {
  return AnswerTokens(services_.users.Login(ctx, req.email(), req.password()), rsp);
}

Result<void> Server::Refresh(const Context& ctx, const api::RefreshReq& req, api::RefreshRsp& rsp) {
  return AnswerTokens(services_.users.Refresh(ctx, req.refreshtoken()), rsp);
}

Result<void> Server::RefreshPassword(const Context& ctx, const api::RefreshPasswordReq& req,
                                     api::RefreshPasswordRsp& rsp) {
  return Answer(services_.users.RefreshPassword(ctx, req.email()), rsp);
}

Result<void> Server::DeleteAccount(const Context& ctx, const api::DeleteAccountReq&, api::DeleteAccountRsp& rsp) {
  const JWTClaims* claims = ClaimsFromContext(ctx);
  // Fails directly instead of through Answer: the refusal is then the call's own status, not an
  // `error` field in an OK answer. The test also protects the read of claims->UserID below.
  if (claims == nullptr) return Fail(ErrClaimsNotProvided);
  // From the X-Password header, never the address; a missing one is an empty (wrong) password.
  return Answer(services_.users.DeleteAccount(ctx, claims->UserID, passwordFromContext(ctx)), rsp);
}

Result<void> Server::GetUsers(const Context& ctx, const api::GetUsersReq&, api::GetUsersRsp& rsp) {
  // Users keep the order in which the service returns them; an empty list is a success with no
  // users in the answer.
  return Answer(services_.users.GetUsers(ctx), rsp, [&](const std::vector<repos::User>& users) {
    for (const repos::User& user : users) *rsp.add_users() = mapUser(user);
  });
}

Result<void> Server::GetUserById(const Context& ctx, const api::GetUserByIdReq& req, api::GetUserByIdRsp& rsp) {
  return AnswerUser(services_.users.GetUserByID(ctx, req.id()), rsp);
}

Result<void> Server::GetMe(const Context& ctx, const api::GetMeReq&, api::GetMeRsp& rsp) {
  // CheckAccess has made sure that a signed-in level finds claims.
  return AnswerUser(services_.users.GetUserByID(ctx, ClaimsFromContext(ctx)->UserID), rsp);
}

Result<void> Server::AddUserRole(const Context& ctx, const api::AddUserRoleReq& req, api::AddUserRoleRsp& rsp) {
  return Answer(services_.users.AddUserRole(ctx, req.id(), req.role()), rsp);
}

Result<void> Server::DeleteUserRole(const Context& ctx, const api::DeleteUserRoleReq& req,
                                    api::DeleteUserRoleRsp& rsp) {
  return Answer(services_.users.DeleteUserRole(ctx, req.id(), req.role()), rsp);
}

// Reads the claims without a null test, as GetMe does, so the method depends on a level that
// refuses calls without claims. The service gives back a plain list, not a Result, so there is no
// error to answer and the method ends in success.
Result<void> Server::GetPermissions(const Context& ctx, const api::GetPermissionsReq&, api::GetPermissionsRsp& rsp) {
  // Roles is optional in the claims; an absent list is treated as an empty one, and the service is
  // asked all the same.
  const std::vector<std::string> roles = ClaimsFromContext(ctx)->Roles.value_or(std::vector<std::string>{});
  for (std::string& name : services_.ui.GetPermissions(roles)) rsp.add_permissions(std::move(name));
  return {};
}

}  // namespace quillmoor::app
