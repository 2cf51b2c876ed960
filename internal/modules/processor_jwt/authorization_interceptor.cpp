/*
 * Gates each non-public call on a bearer token and passes the accepted claims on through the
 * context. Intercept either runs next or returns an error without running it; after a token is
 * accepted, next gets a derived context, from which ClaimsFromContext reads the claims under the
 * same key. The processor is borrowed, so it must outlive this object.
 */
#include "internal/modules/processor_jwt/authorization_interceptor.h"

namespace quillmoor {

const JWTClaims* ClaimsFromContext(const Context& ctx) { return ctx.Value<JWTClaims>(kClaimsKey); }

AuthorizationInterceptor::AuthorizationInterceptor(std::set<std::string, std::less<>> public_methods,
                                                   const IProcessorJWT* processor)
    : public_methods_(std::move(public_methods)), processor_(processor) {}

Result<void> AuthorizationInterceptor::Intercept(const Context& ctx, std::string_view full_method,
                                                 rpc::Next next) const {
  if (public_methods_.contains(full_method)) return next(ctx);

  const rpc::Call* call = rpc::CallOf(ctx);
  if (call == nullptr) return Fail(ErrMetadataNotProvided);
  const std::string* value = rpc::FirstMetadata(ctx, "authorization");
  if (value == nullptr) return Fail(ErrTokenNotProvided);

  std::string_view token = *value;
  // The prefix is optional and case-sensitive: "Bearer abc" and "abc" both yield "abc", while
  // "Bearer " alone leaves nothing and fails below.
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return Fail(ErrInvalidTokenFormat);

  Result<JWTClaims> claims = processor_->GetClaims(std::string(token));
  if (!claims) return Fail(ErrTokenRefused);
  return next(ctx.WithValue(std::string(kClaimsKey), std::move(*claims)));
}

rpc::Step AuthorizationInterceptor::AsStep() const {
  return [this](const Context& ctx, std::string_view full_method, rpc::Next next) {
    return Intercept(ctx, full_method, next);
  };
}

}  // namespace quillmoor
