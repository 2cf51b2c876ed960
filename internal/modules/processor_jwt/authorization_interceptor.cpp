#include "internal/modules/processor_jwt/authorization_interceptor.h"

namespace quillmoor {

const JWTClaims* ClaimsFromContext(const Context& ctx) { return ctx.Value<JWTClaims>(kClaimsKey); }

AuthorizationInterceptor::AuthorizationInterceptor(std::set<std::string, std::less<>> public_methods,
                                                   const IProcessorJWT* processor)
    : public_methods_(std::move(public_methods)), processor_(processor) {}

grpc::Status AuthorizationInterceptor::Intercept(const Context& ctx, std::string_view full_method,
                                                 const rpc::Next& next) const {
  if (public_methods_.contains(full_method)) return next(ctx);

  const rpc::Call* call = rpc::CallOf(ctx);
  if (call == nullptr) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "metadata is not provided");
  const std::string* value = rpc::FirstMetadata(ctx, "authorization");
  if (value == nullptr) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization token is not provided");

  std::string_view token = *value;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token format");

  Result<JWTClaims> claims = processor_->GetClaims(std::string(token));
  if (!claims) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
  return next(ctx.WithValue(std::string(kClaimsKey), std::move(*claims)));
}

}  // namespace quillmoor
