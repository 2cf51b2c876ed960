#include "internal/modules/processor_jwt/authorization_interceptor.h"

namespace quillmoor {
namespace {

constexpr std::string_view kAuthorizationKey = "authorization";
constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

const JWTClaims* ClaimsFromContext(const Context& ctx) { return ctx.Value<JWTClaims>(kClaimsKey); }

AuthorizationInterceptor::AuthorizationInterceptor(std::set<std::string, std::less<>> public_methods,
                                                   const IProcessorJWT* processor)
    : public_methods_(std::move(public_methods)), processor_(processor) {}

Result<void> AuthorizationInterceptor::Intercept(const Context& ctx, std::string_view full_method,
                                                 rpc::Next next) const {
  if (public_methods_.contains(full_method)) return next(ctx);

  const rpc::Call* call = rpc::CallOf(ctx);
  if (call == nullptr) return Fail(ErrMetadataNotProvided);
  // lower_bound: the first value that arrived under the key.
  const auto value = call->metadata.lower_bound(kAuthorizationKey);
  if (value == call->metadata.end() || value->first != kAuthorizationKey) return Fail(ErrTokenNotProvided);

  // Only "Bearer " exactly is a prefix; any other value goes to the processor whole.
  std::string_view token = value->second;
  if (token.starts_with(kBearerPrefix)) token.remove_prefix(kBearerPrefix.size());
  if (token.empty()) return Fail(ErrInvalidTokenFormat);

  Result<JWTClaims> claims = processor_->GetClaims(token);
  if (!claims) return Fail(ErrTokenRefused);
  return next(ctx.WithValue(std::string(kClaimsKey), std::move(*claims)));
}

rpc::Step AuthorizationInterceptor::AsStep() const {
  return [this](const Context& ctx, std::string_view full_method, rpc::Next next) {
    return Intercept(ctx, full_method, next);
  };
}

}  // namespace quillmoor
