// A fresh, empty PostgreSQL database for each test, dropped after it.
//
// The server comes from the environment that the test command exports:
//   QUILLMOOR_TEST_PG_HOST  unix socket folder (or host name)
//   QUILLMOOR_TEST_PG_PORT  port
//   QUILLMOOR_TEST_PG_USER  a role that may create databases
// Without them the tests skip, unless the run must have a server (QUILLMOOR_TEST_REQUIRE_PG=1,
// which scripts/test sets, or CI=true): then they fail.
//
//   class UsersRepoTest : public quillmoor::test::PgDatabaseTest {};
//   TEST_F(UsersRepoTest, ...) { auto pool = pg::Pool::Create(db().ConnInfo()); ... }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quillmoor::test {

class PgTestDb {
 public:
  // Creates a database with a unique name; nullptr and *why when that fails or the
  // environment is unset (*skip is then true).
  static std::unique_ptr<PgTestDb> Create(std::string* why, bool* skip);
  ~PgTestDb();  // drops the database, closing whatever is still connected to it
  PgTestDb(const PgTestDb&) = delete;
  PgTestDb& operator=(const PgTestDb&) = delete;

  const std::string& Name() const { return name_; }
  // Keyword/value connection string of this database, with extra ("pool_max_conns=1") added.
  std::string ConnInfo(std::string_view extra = {}) const;
  // The same as a URL, with query ("pool_max_conns=1") added.
  std::string Url(std::string_view query = {}) const;
  // Runs sql on a connection of its own to this database (not through any pool) and returns
  // the first column of the first row as text ("" for no row, a NULL or a command). A failure
  // fails the current test and returns "".
  std::string Scalar(std::string_view sql) const;

 private:
  PgTestDb(std::string host, std::string port, std::string user, std::string name)
      : host_(std::move(host)), port_(std::move(port)), user_(std::move(user)), name_(std::move(name)) {}
  std::string Admin() const;

  std::string host_, port_, user_, name_;
};

// A fixture that gives each test its own database (skipping when there is no server).
class PgDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  PgTestDb& db() { return *db_; }

 private:
  std::unique_ptr<PgTestDb> db_;
};

// A session of its own (libpq, no pool) that takes locks inside an open transaction and keeps
// them until Release() or its end; both end its backend, so no lock outlives the test.
//
//   PgLockHolder holder(db(), "SELECT 1 FROM teams WHERE id = 7 FOR UPDATE");
//   ... start a call that needs the row ...
//   ASSERT_TRUE(holder.WaitForWaiter("UPDATE teams"));
class PgLockHolder {
 public:
  // Runs BEGIN and lock_sql, then waits until its own backend is seen holding a lock; a failure
  // fails the current test and Held() is false.
  PgLockHolder(const PgTestDb& db, std::string_view lock_sql);
  ~PgLockHolder();  // Release()
  PgLockHolder(const PgLockHolder&) = delete;
  PgLockHolder& operator=(const PgLockHolder&) = delete;

  int Pid() const { return pid_; }
  // Whether its backend holds its locks right now.
  bool Held() const;
  // Waits until a statement that starts with statement waits on a lock this backend holds.
  bool WaitForWaiter(std::string_view statement, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Ends its backend (the transaction rolls back) and waits until it is gone.
  void Release();

 private:
  std::string Count(std::string_view where) const;

  const PgTestDb& db_;
  struct Conn;
  std::unique_ptr<Conn> conn_;
  int pid_ = 0;
};

}  // namespace quillmoor::test
