/*
 * Brings a database's schema up to date by running the SQL files it has not recorded yet. One
 * transaction takes the lock, makes sure the record table exists, reads the recorded names, then
 * runs and records each new file, so the schema and its record commit or roll back together.
 */
#include "internal/platform/pg/migrate.h"

#include <algorithm>
#include <unordered_set>

#include "internal/platform/pg/conn.h"

namespace quillmoor::pg {
namespace {

// The advisory lock that serialises migration runs of every process on one database.
constexpr std::int64_t kMigrationLockKey = 0x516d4d6967726174;  // "QmMigrat"

constexpr Statement kLock = Sql("SELECT pg_advisory_xact_lock($1)");
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version text PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())";
constexpr Statement kApplied = Sql("SELECT version FROM schema_migrations");
constexpr Statement kRecord = Sql("INSERT INTO schema_migrations (version) VALUES ($1)");

}  // namespace

Result<std::vector<std::string>> Migrate(const Context& ctx, Pool& pool, Migrations migrations) {
  std::vector<std::pair<std::string_view, std::string_view>> files(migrations.begin(), migrations.end());
  // Names compare as text, so 10_b sorts before 9_a unless numbers have leading zeros. Sorting
  // also puts equal names side by side for the check below.
  std::sort(files.begin(), files.end());
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].first == files[i - 1].first) {
      return Fail("migration " + std::string(files[i].first) + " is listed twice");
    }
  }
  return pool.InTx(ctx, [&](Tx& tx) -> Result<std::vector<std::string>> {
    // Must stay the first statement: it carries the transaction's BEGIN, which ExecScript does not
    // send. Creating and reading the table then happen with the lock held.
    if (auto locked = tx.Query(ctx, kLock, kMigrationLockKey); !locked) {
      return Fail(Wrap("migrations lock: %w", locked.error()));
    }
    internal::Conn& conn = internal::Access::TxConn(tx);
    if (auto made = internal::ExecScript(ctx, conn, kCreateTable); !made) {
      return Fail(Wrap("schema_migrations: %w", made.error()));
    }
    Result<Rows> rows = tx.Query(ctx, kApplied);
    if (!rows) return Fail(Wrap("schema_migrations: %w", rows.error()));
    std::unordered_set<std::string> done;
    for (const Row& row : *rows) {
      auto version = row.Get<std::string>(0);
      if (!version) return Fail(Wrap("schema_migrations: %w", version.error()));
      done.insert(std::move(*version));
    }
    std::vector<std::string> applied;
    for (const auto& [name, sql] : files) {
      std::string file(name);
      if (done.contains(file)) continue;
      // Runs on the transaction's own connection. A file must not hold its own COMMIT, which would
      // end the transaction and release the lock early.
      if (auto ran = internal::ExecScript(ctx, conn, sql); !ran) {
        return Fail(Wrap("migration " + file + ": %w", ran.error()));
      }
      if (auto recorded = tx.Exec(ctx, kRecord, file); !recorded) {
        return Fail(Wrap("migration " + file + ": %w", recorded.error()));
      }
      applied.push_back(std::move(file));
    }
    return applied;
  });
}

}  // namespace quillmoor::pg
