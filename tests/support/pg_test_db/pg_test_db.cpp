/*
 * Gives a test its own PostgreSQL database, created under a fresh name and dropped when the owning
 * object is destroyed. Creating and dropping go through the server's postgres database, while
 * queries and connection strings use the new one. Each statement opens and closes its own
 * connection, so session state such as temporary tables does not carry over between calls.
 */
#include "tests/support/pg_test_db/pg_test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "internal/platform/text.h"

namespace quillmoor::test {
namespace {

// Quotes a value for a libpq connection string, where a backslash escapes quotes and backslashes:
// it's becomes 'it\'s'. This is not SQL quoting.
std::string Quote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Runs sql on a new connection; returns the first value, or the error in *err.
std::string RunOnce(const std::string& conninfo, std::string_view sql, std::string* err) {
  // libpq wants PQfinish even after a failed connection, and the deleter covers the early returns
  // as well.
  std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *err = PQerrorMessage(conn.get());
    return {};
  }
  std::unique_ptr<PGresult, PgResultCloser> res(PQexec(conn.get(), std::string(sql).c_str()));
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    *err = PQresultErrorMessage(res.get());
    return {};
  }
  // A command without rows, an empty result and a NULL all read as an empty string, so callers
  // tell failure by err, which is written only on error and must start empty.
  if (st != PGRES_TUPLES_OK || PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0 ||
      PQgetisnull(res.get(), 0, 0)) {
    return {};
  }
  return PQgetvalue(res.get(), 0, 0);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Missing settings set skip, while a server that refuses the database leaves it false, so a broken
// setup fails the test instead of passing unnoticed.
std::unique_ptr<PgTestDb> PgTestDb::Create(std::string* why, bool* skip) {
  std::string host = Env("QUILLMOOR_TEST_PG_HOST");
  std::string port = Env("QUILLMOOR_TEST_PG_PORT");
  std::string user = Env("QUILLMOOR_TEST_PG_USER");
  *skip = false;
  if (host.empty() || port.empty() || user.empty()) {
    *skip = true;
    *why = "QUILLMOOR_TEST_PG_HOST, QUILLMOOR_TEST_PG_PORT and QUILLMOOR_TEST_PG_USER are not set";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates parallel binaries, the counter separates databases within one
  // process, and the random part guards against leftovers from a reused id. The name holds only
  // lowercase letters, digits and underscores, so it can go into SQL unquoted.
  std::string name = "qm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                     std::to_string(rd() % 1000000);
  std::unique_ptr<PgTestDb> db(new PgTestDb(host, port, user, name));
  std::string err;
  // template0 needs no one else to be off it, so parallel test binaries can create at once.
  RunOnce(db->Admin(), "CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'", &err);
  if (!err.empty()) {
    *why = "CREATE DATABASE " + name + ": " + err;
    // An empty name tells the destructor that there is nothing to drop.
    db->name_.clear();
    return nullptr;
  }
  return db;
}

PgTestDb::~PgTestDb() {
  if (name_.empty()) return;
  std::string err;
  // FORCE ends sessions still open on the database, which would otherwise block the drop.
  RunOnce(Admin(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", &err);
  if (!err.empty()) ADD_FAILURE() << "DROP DATABASE " << name_ << ": " << err;
}

std::string PgTestDb::Admin() const {
  return "host=" + Quote(host_) + " port=" + Quote(port_) + " user=" + Quote(user_) + " dbname=postgres";
}

// The extra text is appended unquoted, so it must already be in keyword=value form.
std::string PgTestDb::ConnInfo(std::string_view extra) const {
  std::string s = "host=" + Quote(host_) + " port=" + Quote(port_) + " user=" + Quote(user_) + " dbname=" + name_;
  if (!extra.empty()) {
    s += ' ';
    s.append(extra);
  }
  return s;
}

std::string PgTestDb::Url(std::string_view query) const {
  // The host goes in the query rather than after the '@', which also allows a socket directory
  // path. Further parameters therefore join with '&'.
  std::string s = "postgresql://" + PercentEncode(user_) + "@/" + name_ + "?host=" + PercentEncode(host_) +
                  "&port=" + PercentEncode(port_);
  if (!query.empty()) {
    s += '&';
    s.append(query);
  }
  return s;
}

std::string PgTestDb::Scalar(std::string_view sql) const {
  std::string err;
  std::string v = RunOnce(ConnInfo(), sql, &err);
  if (!err.empty()) ADD_FAILURE() << "SQL \"" << sql << "\" failed: " << err;
  return v;
}

void PgDatabaseTest::SetUp() {
  std::string why;
  bool skip = false;
  db_ = PgTestDb::Create(&why, &skip);
  // GTEST_SKIP returns from SetUp, so the null database does not reach the assertion below.
  if (skip) GTEST_SKIP() << why;
  ASSERT_TRUE(db_ != nullptr) << why;
}

}  // namespace quillmoor::test
