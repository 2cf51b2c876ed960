// Bearer tokens: the claims they carry and the processor that issues and checks them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors.h"

namespace quillmoor {

// The claims of a token, in the order of the token's JSON payload.
struct JWTClaims {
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
};

class IProcessorJWT {
 public:
  virtual ~IProcessorJWT() = default;
  virtual Result<std::string> GenerateAccessToken(std::int64_t user_id, const std::string& email,
                                                  const std::vector<std::string>& roles) const = 0;
  virtual Result<std::string> GenerateRefreshToken(std::int64_t user_id) const = 0;
  // The claims of a token this processor accepts, or an error.
  virtual Result<JWTClaims> GetClaims(const std::string& token) const = 0;
};

// Until tokens are issued, no token is accepted and none is issued: a protected call can never
// pass on a forged or guessed token.
class ClosedProcessorJWT final : public IProcessorJWT {
 public:
  Result<std::string> GenerateAccessToken(std::int64_t, const std::string&, const std::vector<std::string>&) const override;
  Result<std::string> GenerateRefreshToken(std::int64_t) const override;
  Result<JWTClaims> GetClaims(const std::string&) const override;
};

}  // namespace quillmoor
