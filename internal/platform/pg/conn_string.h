// Connection strings of the pool: a libpq URL ("postgresql://user@host/db?sslmode=disable") or
// keyword/value text ("host=/run/pg dbname=app"), optionally with pool options in the style of
// pgx, which are taken out before libpq sees the rest:
//   pool_max_conns           most connections open at once (integer >= 1; default max(8, 2 x cores))
//   pool_min_conns           connections kept open through idle expiry (integer >= 0, <= max)
//   pool_max_conn_lifetime   age after which a connection is closed when it comes back (1h)
//   pool_max_conn_idle_time  idle time after which a connection is closed (30m)
//   pool_health_check_period accepted for compatibility; liveness is checked on checkout instead
// Durations are written as Go writes them (ParseDuration, internal/platform/text.h): "90s",
// "1h30m", "250ms". Parsing never connects.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors.h"

namespace quillmoor::pg {

struct PoolOptions {
  int max_conns = 0;
  int min_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
};

struct ConnConfig {
  // The connection string without the pool options, as libpq will read it.
  std::string libpq_conninfo;
  // The keyword/value pairs libpq parsed from it (only those given), for PQconnectStartParams.
  std::vector<std::pair<std::string, std::string>> params;
  PoolOptions pool;
};

// Splits and validates a connection string. A rejected string gives an error saying why; the
// password never appears in that text.
Result<ConnConfig> ParseConnString(std::string_view conninfo);

}  // namespace quillmoor::pg
