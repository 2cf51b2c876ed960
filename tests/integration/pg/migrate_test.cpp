// Migrations against a real server: once each, in name order, all or nothing, safe when
// several processes start at once.
#include "internal/platform/pg/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "embedded/quillmoor_migrations.h"
#include "tests/support/pg_test_db/pg_test_db.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::pg {
namespace {

using namespace std::chrono_literals;
using ::quillmoor::test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Files = std::vector<std::pair<std::string_view, std::string_view>>;

// A fresh 60 s limit for one Migrate call. A run stuck waiting for another fails the test instead
// of hanging the suite, and time spent in one call is not charged to the next.
Context Guard() { return Context().WithTimeout(60s); }

class MigrateTest : public test::PgDatabaseTest {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failed Create is recorded with
  // EXPECT and handed on as null. Callers check with ASSERT_TRUE before they use the pool.
  std::unique_ptr<Pool> NewPool() {
    Result<std::unique_ptr<Pool>> pool = Pool::Create(db().ConnInfo());
    EXPECT_THAT(pool, IsOk());
    return pool ? std::move(*pool) : nullptr;
  }
  // Reads through db(), not through the pool being tested. string_agg over an empty table gives
  // NULL, which coalesce turns into ''. The list is sorted here, so it shows which names were
  // recorded, not in what order they ran.
  std::string Recorded() {
    return db().Scalar("SELECT coalesce(string_agg(version, ',' ORDER BY version), '') FROM schema_migrations");
  }
};

// Plain CREATE TABLE fails when run twice, so a second application would show.
const Files kFirstTwo = {
    {"0002_b.sql", "CREATE TABLE b (a_id int REFERENCES a (id));\nINSERT INTO b VALUES (1);"},
    {"0001_a.sql", "CREATE TABLE a (id int PRIMARY KEY);\nINSERT INTO a VALUES (1);"},
};

TEST_F(MigrateTest, AppliesEachFileOnceInNameOrder) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  // kFirstTwo lists 0002 before 0001, and table b refers to table a. Running the files in list
  // order would fail on the missing table.
  auto first = Migrate(Guard(), *pool, kFirstTwo);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(*first, ElementsAre("0001_a.sql", "0002_b.sql"));
  EXPECT_EQ(Recorded(), "0001_a.sql,0002_b.sql");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM b"), "1");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM schema_migrations WHERE applied_at IS NULL"), "0");

  // The same list again: success with an empty result means both files were skipped, not run and
  // reported.
  auto again = Migrate(Guard(), *pool, kFirstTwo);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());

  // A copy, since kFirstTwo is const and shared by the tests.
  Files three = kFirstTwo;
  three.emplace_back("0003_c.sql", "ALTER TABLE a ADD COLUMN name text NOT NULL DEFAULT 'x'");
  auto third = Migrate(Guard(), *pool, three);
  ASSERT_THAT(third, IsOk());
  EXPECT_THAT(*third, ElementsAre("0003_c.sql"));
  EXPECT_EQ(Recorded(), "0001_a.sql,0002_b.sql,0003_c.sql");
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM b"), "1");
}

TEST_F(MigrateTest, AFailingFileLeavesNothingApplied) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  Files files = kFirstTwo;
  // The first statement of this file succeeds and the second fails. The rollback has to undo table
  // c as well as the two files before it.
  files.emplace_back("0003_bad.sql", "CREATE TABLE c (id int);\nSELECT nope FROM a;");
  auto failed = Migrate(Guard(), *pool, files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "migration 0003_bad.sql: ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
  EXPECT_EQ(SqlState(failed.error()), "42703");
  // to_regclass gives NULL for a relation that does not exist instead of raising an error. The
  // joined text is empty only if a, c and the bookkeeping table are all absent.
  EXPECT_EQ(db().Scalar("SELECT coalesce(to_regclass('a')::text, '') || coalesce(to_regclass('c')::text, '') ||"
                        " coalesce(to_regclass('schema_migrations')::text, '')"),
            "");

  // With the bad file gone, the good ones apply as if nothing had happened.
  auto fixed = Migrate(Guard(), *pool, kFirstTwo);
  ASSERT_THAT(fixed, IsOk());
  EXPECT_THAT(*fixed, ElementsAre("0001_a.sql", "0002_b.sql"));
}

TEST_F(MigrateTest, ProcessesStartingAtOnceApplyEachFileOnce) {
  std::vector<std::unique_ptr<Pool>> pools;
  for (int i = 0; i < 4; ++i) {
    pools.push_back(NewPool());
    ASSERT_TRUE(pools.back());
  }
  Files files = kFirstTwo;
  // The 0.2 s sleep keeps the first run busy long enough for the other three to arrive while it is
  // still at work.
  files.emplace_back("0003_slow.sql", "SELECT pg_sleep(0.2); CREATE TABLE slow (id int);");
  std::promise<void> go;
  // Four threads wait on one signal, which takes a shared_future; a plain future can be consumed
  // once.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Result<std::vector<std::string>>>> runs;
  for (auto& pool : pools) {
    // std::launch::async forces real threads. A deferred task would run inside get(), one after
    // another, and nothing would compete.
    runs.push_back(std::async(std::launch::async, [&, p = pool.get()] {
      start.wait();
      return Migrate(Guard(), *p, files);
    }));
  }
  go.set_value();
  // Sums up the names returned by the four runs. A file applied by two of them would count 2, and
  // one that nobody reported would be missing.
  std::map<std::string, int> applied;
  for (auto& run : runs) {
    auto r = run.get();
    ASSERT_THAT(r, IsOk());
    for (const std::string& name : *r) ++applied[name];
  }
  EXPECT_EQ(applied, (std::map<std::string, int>{{"0001_a.sql", 1}, {"0002_b.sql", 1}, {"0003_slow.sql", 1}}));
  EXPECT_EQ(Recorded(), "0001_a.sql,0002_b.sql,0003_slow.sql");
}

TEST_F(MigrateTest, TheBuiltInMigrationsApplyAndRerunCleanly) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  const auto& all = quillmoor::migrations::All();
  // With an empty list the size comparison below would hold without testing anything.
  ASSERT_FALSE(all.empty());
  auto first = Migrate(Guard(), *pool, all);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->size(), all.size());
  auto again = Migrate(Guard(), *pool, all);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, IsEmpty());
}

TEST_F(MigrateTest, ANameListedTwiceIsRefused) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  // Both bodies are valid SQL and they differ, so the repeated name is what gets refused.
  Files twice = {{"0001_a.sql", "SELECT 1"}, {"0001_a.sql", "SELECT 2"}};
  auto r = Migrate(Guard(), *pool, twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "migration 0001_a.sql is listed twice");
  EXPECT_EQ(db().Scalar("SELECT coalesce(to_regclass('schema_migrations')::text, '')"), "");
}

}  // namespace
}  // namespace quillmoor::pg
