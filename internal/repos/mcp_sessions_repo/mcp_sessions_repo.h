// The revoked MCP sessions, in PostgreSQL, so that a session ended on one process is ended on
// all of them.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/mcp/session.h"
#include "internal/platform/pg/pg.h"

namespace quillmoor::repos {

// Holds only the pool; safe for concurrent use.
class McpSessionsRepo final : public mcp::ISessionRevocations {
 public:
  explicit McpSessionsRepo(pg::Pool& pool) : pool_(pool) {}

  // Also drops a bounded batch of expired revocations, so the table holds about the sessions
  // still alive that were ended, with no timer of its own.
  Result<void> Revoke(const Context& ctx, std::string_view key, std::chrono::system_clock::time_point expires) override;
  Result<bool> IsRevoked(const Context& ctx, std::string_view key) override;

 private:
  pg::Pool& pool_;
};

}  // namespace quillmoor::repos
