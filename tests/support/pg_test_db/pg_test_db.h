// A fresh, empty PostgreSQL database for each test, dropped after it.
//
// The server comes from the environment that the test command exports:
//   QUILLMOOR_TEST_PG_HOST  unix socket folder (or host name)
//   QUILLMOOR_TEST_PG_PORT  port
//   QUILLMOOR_TEST_PG_USER  a role that may create databases
// Without them the tests skip.
//
//   class UsersRepoTest : public quillmoor::test::PgDatabaseTest {};
//   TEST_F(UsersRepoTest, ...) { auto pool = pg::Pool::Create(db().ConnInfo()); ... }
#pragma once

#include <gtest/gtest.h>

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

}  // namespace quillmoor::test
