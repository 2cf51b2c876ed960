/*
 * Ending a session inserts a row under its key, and a session counts as ended while that row
 * exists. Cleaning happens only as part of a revocation.
 */
#include "internal/repos/mcp_sessions_repo/mcp_sessions_repo.h"

#include <string>

namespace quillmoor::repos {

namespace {

// SKIP LOCKED: two revocations at once prune different rows and never wait on each other.
constexpr pg::Statement kRevoke{
    "mcp_sessions_revoke",
    "WITH pruned AS (DELETE FROM mcp_revoked_sessions WHERE key IN (SELECT key FROM mcp_revoked_sessions "
    "WHERE expires_at < now() ORDER BY expires_at LIMIT 100 FOR UPDATE SKIP LOCKED)) "
    "INSERT INTO mcp_revoked_sessions (key, expires_at) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING"};
// Expiry is not tested: a key stays revoked past expires_at until a later Revoke prunes its row.
constexpr pg::Statement kIsRevoked{"mcp_sessions_is_revoked",
                                   "SELECT EXISTS (SELECT 1 FROM mcp_revoked_sessions WHERE key = $1)"};

}  // namespace

Result<void> McpSessionsRepo::Revoke(const Context& ctx, std::string_view key,
                                     std::chrono::system_clock::time_point expires) {
  // The count is ignored because a key already present inserts nothing; that is success, and the
  // first expiry stays.
  if (auto n = pool_.Exec(ctx, kRevoke, std::string(key), expires); !n) return Fail(n.error());
  return {};
}

Result<bool> McpSessionsRepo::IsRevoked(const Context& ctx, std::string_view key) {
  Result<pg::Row> row = pool_.QueryRow(ctx, kIsRevoked, std::string(key));
  if (!row) return Fail(row.error());
  return row->Get<bool>(0);
}

}  // namespace quillmoor::repos
