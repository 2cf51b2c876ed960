// A fresh database with the real migrations for each store test, a pool on it, and small
// helpers that make the rows a test builds on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "embedded/quillmoor_migrations.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/migrate.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"
#include "tests/support/pg_test_db/pg_test_db.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::repos::test {

using namespace std::chrono_literals;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using ::quillmoor::test::IsOkAndHolds;

// A bound for calls that must not hang the suite if the code under test is wrong.
inline Context Guard() { return Context().WithTimeout(30s); }

// The error's text, or empty for a success.
template <typename T>
std::string Why(const Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// The error's text, or "ok".
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Text();
}

inline Timestamp At(std::string_view utc) {
  // "2024-05-01 10:00:00" and the like; seconds precision is enough for the tests.
  std::tm tm{};
  std::string s(utc);
  std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec);
  using namespace std::chrono;
  auto day = sys_days(year(tm.tm_year) / month(static_cast<unsigned>(tm.tm_mon)) / tm.tm_mday);
  return Timestamp(day + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec));
}

class RepoTest : public quillmoor::test::PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = NewPool();
    ASSERT_TRUE(pool_);
    Result<std::vector<std::string>> applied = pg::Migrate(Guard(), *pool_, migrations::All());
    ASSERT_THAT(applied, IsOk());
  }
  void TearDown() override {
    pool_.reset();
    PgDatabaseTest::TearDown();
  }

  std::unique_ptr<pg::Pool> NewPool(std::string_view extra = {}) {
    Result<std::unique_ptr<pg::Pool>> pool = pg::Pool::Create(db().ConnInfo(extra));
    EXPECT_THAT(pool, IsOk());
    return pool ? std::move(*pool) : nullptr;
  }
  pg::Pool& pool() { return *pool_; }

  // Runs sql outside every pool; the first value as text.
  std::string Sql(std::string_view sql) { return db().Scalar(sql); }

  // Every row of a table as one text, for before/after comparisons.
  std::string Snapshot(std::string_view table, std::string_view order = "1") {
    return Sql("SELECT coalesce(string_agg(t::text, E'\\n' ORDER BY " + std::string(order) + "), '') FROM " +
               std::string(table) + " t");
  }

  // Rows made directly, for the tests of the stores that build on them.
  std::int64_t MakeUser(std::string_view username) {
    return std::stoll(Sql("INSERT INTO users (username, email, password_hash, roles) VALUES ('" +
                          std::string(username) + "', '" + std::string(username) +
                          "@example.org', 'hash', '[\"user\"]') RETURNING id"));
  }
  std::int64_t MakeScenario(std::int64_t author_id, std::string_view name = "Scenario") {
    return std::stoll(Sql("INSERT INTO scenarios (name, author_id) VALUES ('" + std::string(name) + "', " +
                          std::to_string(author_id) + ") RETURNING id"));
  }
  std::int64_t MakeGame(std::int64_t scenario_id, std::string_view name = "Game") {
    return std::stoll(Sql("INSERT INTO games (name, description, start_at, scenario_id) VALUES ('" + std::string(name) +
                          "', '', now(), " + std::to_string(scenario_id) + ") RETURNING id"));
  }
  std::int64_t MakeTeam(std::int64_t game_id, std::string_view name = "Team",
                        std::optional<std::int64_t> creator = {}) {
    return std::stoll(Sql("INSERT INTO teams (name, password, game_id, creator_id) VALUES ('" + std::string(name) +
                          "', 'secret', " + std::to_string(game_id) + ", " +
                          (creator ? std::to_string(*creator) : std::string("NULL")) + ") RETURNING id"));
  }
  // A user, a scenario and a game: what a team needs.
  std::int64_t MakeGameWithScenario() {
    std::int64_t author = MakeUser("author" + std::to_string(++made_));
    return MakeGame(MakeScenario(author));
  }

 private:
  std::unique_ptr<pg::Pool> pool_;
  int made_ = 0;
};

}  // namespace quillmoor::repos::test
