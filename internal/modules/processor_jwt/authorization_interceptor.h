// The authorisation step in front of every unary call: public methods pass untouched; every
// other call needs a bearer token that the token processor accepts, whose claims then reach the
// handler under the context key "claims". A refusal is one of the errors below (Unauthenticated).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/rpc/rpc_server.h"

namespace quillmoor {

inline constexpr std::string_view kClaimsKey = "claims";

inline const Error ErrMetadataNotProvided = Error::New("metadata is not provided", Code::kUnauthenticated);
inline const Error ErrTokenNotProvided = Error::New("authorization token is not provided", Code::kUnauthenticated);
inline const Error ErrInvalidTokenFormat = Error::New("invalid token format", Code::kUnauthenticated);
// A token the processor does not accept; its own reason is not told to the caller.
inline const Error ErrTokenRefused = Error::New("invalid token", Code::kUnauthenticated);

// The claims of the caller, or nullptr on a public method.
const JWTClaims* ClaimsFromContext(const Context& ctx);

class AuthorizationInterceptor final {
 public:
  // public_methods: full method names ("/package.Service/Method") that need no token.
  AuthorizationInterceptor(std::set<std::string, std::less<>> public_methods, const IProcessorJWT* processor);

  Result<void> Intercept(const Context& ctx, std::string_view full_method, rpc::Next next) const;

  // This interceptor as a server step; it must outlive the server.
  rpc::Step AsStep() const;

 private:
  std::set<std::string, std::less<>> public_methods_;
  const IProcessorJWT* processor_;
};

inline std::unique_ptr<AuthorizationInterceptor> NewAuthorizationInterceptor(
    std::set<std::string, std::less<>> public_methods, const IProcessorJWT* processor) {
  return std::make_unique<AuthorizationInterceptor>(std::move(public_methods), processor);
}

}  // namespace quillmoor
