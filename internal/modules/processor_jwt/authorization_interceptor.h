// The authorisation interceptor in front of every unary call: public methods pass untouched;
// every other call needs a bearer token that the token processor accepts, whose claims then
// reach the handler under the context key "claims".
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/modules/processor_jwt/processor_jwt.h"
#include "internal/platform/rpc/rpc_server.h"

namespace quillmoor {

inline constexpr std::string_view kClaimsKey = "claims";

// The claims of the caller, or nullptr on a public method.
const JWTClaims* ClaimsFromContext(const Context& ctx);

class AuthorizationInterceptor final : public rpc::IUnaryInterceptor {
 public:
  // public_methods: full method names ("/package.Service/Method") that need no token.
  AuthorizationInterceptor(std::set<std::string, std::less<>> public_methods, const IProcessorJWT* processor);

  grpc::Status Intercept(const Context& ctx, std::string_view full_method, const rpc::Next& next) const override;

 private:
  std::set<std::string, std::less<>> public_methods_;
  const IProcessorJWT* processor_;
};

inline std::unique_ptr<AuthorizationInterceptor> NewAuthorizationInterceptor(
    std::set<std::string, std::less<>> public_methods, const IProcessorJWT* processor) {
  return std::make_unique<AuthorizationInterceptor>(std::move(public_methods), processor);
}

}  // namespace quillmoor
