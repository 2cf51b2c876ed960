// Bearer tokens: the claims they carry and the processor that issues and checks them.
//
// A token is a compact JWS: base64url(header) "." base64url(payload) "." base64url(HMAC), with
// no padding. Access tokens (3 hours) carry the user's id, e-mail and roles; refresh tokens
// (7 days) carry the id and a random "jti". Nothing in a token names its kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/roles/roles.h"
#include "internal/platform/errors.h"

namespace quillmoor {

// The claims of a token, in the order of the token's JSON payload.
struct JWTClaims final : roles::IHasRole {
  std::int64_t UserID = 0;
  std::string UserEmail;
  std::optional<std::vector<std::string>> Roles;  // absent is written as null
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<std::chrono::sys_seconds> ExpiresAt;
  std::optional<std::chrono::sys_seconds> NotBefore;
  std::optional<std::chrono::sys_seconds> IssuedAt;
  std::string ID;  // "jti"

  // True when Roles holds role exactly. "admin" implies nothing here; see roles::HasRole.
  bool HasRole(std::string_view role) const override;
};

class IProcessorJWT {
 public:
  virtual ~IProcessorJWT() = default;
  virtual Result<std::string> GenerateAccessToken(std::int64_t user_id, const std::string& email,
                                                  const std::vector<std::string>& roles) const = 0;
  virtual Result<std::string> GenerateRefreshToken(std::int64_t user_id) const = 0;
  // The claims of a token this processor accepts, or ErrInvalidToken.
  virtual Result<JWTClaims> GetClaims(std::string_view token) const = 0;
};

// The one error of GetClaims, whatever the reason; the reason is not told.
inline const Error ErrInvalidToken = Error::New("invalid or expired token", Code::kUnauthenticated);
// Issuing under an empty secret, which would let anyone forge the token.
inline const Error ErrTokensOff = Error::New("tokens are off: JWT_SECRET is empty", Code::kFailedPrecondition);

inline constexpr std::chrono::seconds kAccessTokenLifetime = std::chrono::hours(3);
inline constexpr std::chrono::seconds kRefreshTokenLifetime = std::chrono::days(7);

// The current time; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Issues HS256 tokens and accepts HS256, HS384 and HS512 ones under one secret, used byte for
// byte; any other algorithm, "none" included, is refused. A token passes when its signature
// matches (compared in constant time) and, to the second and with no leeway, the clock is before
// its "exp" and not before its "nbf", where present. With an empty secret nothing is issued or
// accepted. Immutable after construction: one instance serves every thread without locks.
class ProcessorJWT final : public IProcessorJWT {
 public:
  explicit ProcessorJWT(
      std::string_view secret, Clock clock = [] { return std::chrono::system_clock::now(); });
  ~ProcessorJWT() override;
  ProcessorJWT(const ProcessorJWT&) = delete;
  ProcessorJWT& operator=(const ProcessorJWT&) = delete;

  // False when the secret is empty: no token is issued or accepted.
  bool Enabled() const { return keys_ != nullptr; }

  Result<std::string> GenerateAccessToken(std::int64_t user_id, const std::string& email,
                                          const std::vector<std::string>& roles) const override;
  Result<std::string> GenerateRefreshToken(std::int64_t user_id) const override;
  Result<JWTClaims> GetClaims(std::string_view token) const override;

 private:
  struct Keys;  // the keyed hash states of each HMAC algorithm; the secret itself is not kept

  // Signs with HS256; keys_ is set.
  Result<std::string> Sign(const JWTClaims& claims) const;

  Clock clock_;
  std::unique_ptr<const Keys> keys_;  // null when the secret is empty
};

}  // namespace quillmoor
