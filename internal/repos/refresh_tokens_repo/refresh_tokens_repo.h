// Refresh tokens that may still be exchanged: one row per issued token, gone once spent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

class IRefreshTokensRepo {
 public:
  virtual ~IRefreshTokensRepo() = default;
  virtual Result<void> AddRefreshToken(const Context& ctx, std::int64_t user_id,
                                       std::chrono::system_clock::time_point expires_at, const std::string& jti) = 0;
  // True when the user's token is recorded and expires after now (a token expiring exactly
  // at now does not count).
  virtual Result<bool> ExistsRefreshToken(const Context& ctx, std::int64_t user_id, const std::string& jti,
                                          std::chrono::system_clock::time_point now) = 0;
  // Removes every row of the token id, whatever its user; removing nothing is no error.
  virtual Result<void> DeleteRefreshTokenByJti(const Context& ctx, const std::string& jti) = 0;
  // The test of ExistsRefreshToken and the removal in one statement: true for exactly one of
  // any number of concurrent spends of the same live token, false when it was not live.
  virtual Result<bool> SpendRefreshToken(const Context& ctx, std::int64_t user_id, const std::string& jti,
                                         std::chrono::system_clock::time_point now) = 0;
};

// Holds only the pool; safe for concurrent use.
class RefreshTokensRepo final : public IRefreshTokensRepo {
 public:
  explicit RefreshTokensRepo(pg::Pool& pool) : pool_(pool) {}

  Result<void> AddRefreshToken(const Context& ctx, std::int64_t user_id,
                               std::chrono::system_clock::time_point expires_at, const std::string& jti) override;
  Result<bool> ExistsRefreshToken(const Context& ctx, std::int64_t user_id, const std::string& jti,
                                  std::chrono::system_clock::time_point now) override;
  Result<void> DeleteRefreshTokenByJti(const Context& ctx, const std::string& jti) override;
  Result<bool> SpendRefreshToken(const Context& ctx, std::int64_t user_id, const std::string& jti,
                                 std::chrono::system_clock::time_point now) override;

 private:
  pg::Pool& pool_;
};

}  // namespace quillmoor::repos
