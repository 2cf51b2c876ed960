// Schema migrations: numbered SQL files applied once each, in name order, at start-up.
//
// Every file not yet recorded in schema_migrations runs inside ONE transaction that holds a
// transaction-scoped advisory lock, so processes that start at once apply each file exactly
// once (the later ones wait, then find everything recorded). A failing file rolls back all of
// that run's files and the error names the file. A file may hold several statements; it cannot
// use what refuses a transaction (CREATE INDEX CONCURRENTLY, VACUUM).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"

namespace quillmoor::pg {

// (name, SQL) pairs, as quillmoor::migrations::All() gives them; any order.
using Migrations = std::span<const std::pair<std::string_view, std::string_view>>;

// Applies what is missing and returns the names applied by this call (empty when none).
Result<std::vector<std::string>> Migrate(const Context& ctx, Pool& pool, Migrations migrations);

}  // namespace quillmoor::pg
