/*
 * Keeps refresh tokens as rows of user, token id and expiry, each operation being a single
 * statement on the pool. A token is live when its row matches both user and id and expires after
 * the time the caller passes in; the database clock plays no part.
 */
#include "internal/repos/refresh_tokens_repo/refresh_tokens_repo.h"

namespace quillmoor::repos {

namespace {

constexpr pg::Statement kAdd{"refresh_tokens_add",
                             "INSERT INTO refresh_tokens (user_id, expires_at, jti) VALUES ($1, $2, $3)"};
constexpr pg::Statement kExists{
    "refresh_tokens_exists",
    "SELECT EXISTS (SELECT 1 FROM refresh_tokens WHERE user_id = $1 AND jti = $2 AND expires_at > $3)"};
constexpr pg::Statement kDeleteByJti{"refresh_tokens_delete_by_jti", "DELETE FROM refresh_tokens WHERE jti = $1"};
// Testing and deleting together closes the gap that ExistsRefreshToken followed by a delete would
// leave. A concurrent spend waits on the row lock, then finds the row gone and returns nothing.
constexpr pg::Statement kSpend{
    "refresh_tokens_spend",
    "DELETE FROM refresh_tokens WHERE user_id = $1 AND jti = $2 AND expires_at > $3 RETURNING jti"};

}  // namespace

Result<void> RefreshTokensRepo::AddRefreshToken(const Context& ctx, std::int64_t user_id,
                                                std::chrono::system_clock::time_point expires_at,
                                                const std::string& jti) {
  if (auto n = pool_.Exec(ctx, kAdd, user_id, expires_at, jti); !n) return Fail(n.error());
  return {};
}

Result<bool> RefreshTokensRepo::ExistsRefreshToken(const Context& ctx, std::int64_t user_id, const std::string& jti,
                                                   std::chrono::system_clock::time_point now) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kExists, user_id, jti, now);
  if (!row) return Fail(row.error());
  return row->Get<bool>(0);
}

Result<void> RefreshTokensRepo::DeleteRefreshTokenByJti(const Context& ctx, const std::string& jti) {
  // The count is dropped, so only a failed statement is an error.
  if (auto n = pool_.Exec(ctx, kDeleteByJti, jti); !n) return Fail(n.error());
  return {};
}

Result<bool> RefreshTokensRepo::SpendRefreshToken(const Context& ctx, std::int64_t user_id, const std::string& jti,
                                                  std::chrono::system_clock::time_point now) {
  Result<pg::Rows> rows = pool_.Query(ctx, kSpend, user_id, jti, now);
  if (!rows) return Fail(rows.error());
  // RETURNING gives a row per deleted token, so an empty result means unknown, expired or another
  // user's.
  return !rows->Empty();
}

}  // namespace quillmoor::repos
