// GetTeamByID in a loop from several threads through the pool, for a fixed time: the store's
// side of the comparison with pgbench running the same prepared SELECT (see run.sh).
//
//   repos_bench CONNINFO seed TEAMS          applies the migrations, writes TEAMS teams
//   repos_bench CONNINFO run THREADS SECONDS  prints "calls_per_second N"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embedded/quillmoor_migrations.h"
#include "internal/platform/context.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/teams_repo/teams_repo.h"

namespace {

using namespace quillmoor;
using Clock = std::chrono::steady_clock;

int Usage() {
  std::fprintf(stderr, "usage: repos_bench CONNINFO seed TEAMS | repos_bench CONNINFO run THREADS SECONDS\n");
  return 2;
}

// Empties the tables before filling them, so it can be repeated on the same database; one
// five-minute deadline covers the migrations and the statements together.
int Seed(pg::Pool& pool, int teams) {
  Context ctx = Context().WithTimeout(std::chrono::minutes(5));
  if (auto m = pg::Migrate(ctx, pool, migrations::All()); !m) {
    std::fprintf(stderr, "migrate: %s\n", m.error().Text().c_str());
    return 1;
  }
  // RESTART IDENTITY sets the id counters back to 1, which the literal ids of 1 here and in the
  // teams insert rely on. Parents come before the rows that refer to them, so the order matters.
  const char* steps[] = {
      "TRUNCATE users, scenarios, games, teams RESTART IDENTITY CASCADE",
      "INSERT INTO users (username, email, password_hash, roles) VALUES ('org', 'org@x.org', 'h', '[\"organizer\"]')",
      "INSERT INTO scenarios (name, author_id) VALUES ('bench', 1)",
      "INSERT INTO games (name, description, start_at, scenario_id) VALUES ('bench', '', now(), 1)",
  };
  for (const char* sql : steps) {
    if (auto r = pool.Exec(ctx, pg::Sql(sql)); !r) {
      std::fprintf(stderr, "%s: %s\n", sql, r.error().Text().c_str());
      return 1;
    }
  }
  // TEAMS of 3 gives ids 1 to 3 with no gaps, as Run expects when it picks ids. Zero inserts
  // nothing and still succeeds, and Run then refuses to start.
  auto r = pool.Exec(ctx,
                     pg::Sql("INSERT INTO teams (name, password, game_id, creator_id)"
                             " SELECT 'Команда ' || g, md5(g::text), 1, 1 FROM generate_series(1, $1::int) g"),
                     teams);
  if (!r) {
    std::fprintf(stderr, "teams: %s\n", r.error().Text().c_str());
    return 1;
  }
  (void)pool.Exec(ctx, pg::Sql("ANALYZE teams"));
  return 0;
}

int Run(pg::Pool& pool, int threads, double seconds) {
  repos::TeamsRepo teams(pool);
  Context bg;
  // coalesce turns the NULL of an empty table into 0, so the check below catches it along with a
  // failed query.
  Result<pg::Row> max_row = pool.QueryRow(bg, pg::Sql("SELECT coalesce(max(id), 0) FROM teams"));
  Result<std::int64_t> max_id = max_row ? max_row->Get<std::int64_t>(0) : Result<std::int64_t>(Fail(max_row.error()));
  if (!max_id || *max_id < 1) {
    std::fprintf(stderr, "no teams: run seed first\n");
    return 1;
  }
  // Workers call the store until stop is set but count only while timing is set, which keeps
  // connection set-up out of the rate.
  std::atomic<bool> timing{false}, stop{false};
  std::atomic<long long> calls{0}, errors{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Fixed seeds, 1 for thread 0 and 7920 for thread 1, give each thread its own sequence of
      // ids, repeatable over the same table.
      std::mt19937_64 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<std::int64_t> pick(1, *max_id);
      // Counted locally and added once at the end, so threads do not contend for a shared counter
      // while timed.
      long long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Result<repos::Team> team = teams.GetTeamByID(bg, pick(rng));
        if (!team) {
          // fetch_add returns the old value, so only the first failure is printed; later ones are
          // just counted, warm-up included.
          if (errors.fetch_add(1) == 0) std::fprintf(stderr, "GetTeamByID: %s\n", team.error().Text().c_str());
          continue;
        }
        if (timing.load(std::memory_order_relaxed)) ++mine;
      }
      calls.fetch_add(mine);
    });
  }
  // One second to open every connection and prepare the statement on it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  timing.store(true);
  // sleep_for may overshoot, so the rate divides by the measured time, not by the requested
  // seconds.
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  timing.store(false);
  const auto end = Clock::now();
  stop.store(true);
  // Each worker adds its tally as it leaves, so calls is complete only after the joins.
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(end - begin).count();
  std::printf("calls_per_second %.0f\n", static_cast<double>(calls.load()) / elapsed);
  // The rate is printed even when calls failed, but the exit status is then 1.
  if (errors.load() > 0) {
    std::fprintf(stderr, "%lld calls failed\n", errors.load());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  auto pool = pg::Pool::Create(argv[1]);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().Text().c_str());
    return 1;
  }
  std::string mode = argv[2];
  if (mode == "seed") return Seed(**pool, std::atoi(argv[3]));
  if (mode == "run" && argc == 5) return Run(**pool, std::atoi(argv[3]), std::atof(argv[4]));
  return Usage();
}
