/*
 * Gives each test a PostgreSQL database of its own and, on demand, a second session that holds
 * locks in it. RunOnce opens a connection for a single statement and closes it again, while a lock
 * holder keeps its connection open because its transaction lives there. Databases are created and
 * dropped from the postgres database; queries run on the test database. A lock holder keeps a
 * reference to its PgTestDb, which must outlive it.
 */
#include "tests/support/pg_test_db/pg_test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "internal/platform/text.h"

namespace quillmoor::test {
namespace {

// Quotes a value for a libpq keyword/value string, where a backslash escapes a quote or another
// backslash: it's becomes 'it\'s'. SQL literals follow another rule and double the quote.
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
  std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *err = PQerrorMessage(conn.get());
    return {};
  }
  std::unique_ptr<PGresult, PgResultCloser> res(PQexec(conn.get(), std::string(sql).c_str()));
  // A null result reads as PGRES_FATAL_ERROR, so it takes the error branch as well.
  ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    *err = PQresultErrorMessage(res.get());
    return {};
  }
  // Having no value is not a failure: *err stays untouched here, and callers judge by that.
  if (st != PGRES_TUPLES_OK || PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0 || PQgetisnull(res.get(), 0, 0)) {
    return {};
  }
  return PQgetvalue(res.get(), 0, 0);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Whether the test command promised a server, so that its absence is a failure, not a skip.
bool ServerRequired() { return Env("QUILLMOOR_TEST_REQUIRE_PG") == "1" || Env("CI") == "true"; }

// Polls until ready() holds or timeout passes; the last answer.
bool PollUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  // ready() is asked before the clock, so it runs at least once even with a zero timeout, and a
  // slow call can run past the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::unique_ptr<PgTestDb> PgTestDb::Create(std::string* why, bool* skip) {
  std::string host = Env("QUILLMOOR_TEST_PG_HOST");
  std::string port = Env("QUILLMOOR_TEST_PG_PORT");
  std::string user = Env("QUILLMOOR_TEST_PG_USER");
  *skip = false;
  if (host.empty() || port.empty() || user.empty()) {
    *skip = !ServerRequired();
    *why = "QUILLMOOR_TEST_PG_HOST, QUILLMOOR_TEST_PG_PORT and QUILLMOOR_TEST_PG_USER are not set";
    if (!*skip) *why += ", yet this run must have PostgreSQL (QUILLMOOR_TEST_REQUIRE_PG=1 or CI=true)";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The pid separates test processes, the counter the databases within one process, and the random
  // part guards against a reused pid. A name such as qm_test_4711_0_52034 needs no quoting in SQL
  // or in a connection string.
  std::string name =
      "qm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 1000000);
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
  // Runs from the postgres database, since a session can't drop the one it is connected to. FORCE
  // ends sessions still open there, and IF EXISTS accepts a database that the test has dropped
  // itself.
  RunOnce(Admin(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", &err);
  if (!err.empty()) ADD_FAILURE() << "DROP DATABASE " << name_ << ": " << err;
}

std::string PgTestDb::Admin() const {
  return "host=" + Quote(host_) + " port=" + Quote(port_) + " user=" + Quote(user_) + " dbname=postgres";
}

std::string PgTestDb::ConnInfo(std::string_view extra) const {
  std::string s = "host=" + Quote(host_) + " port=" + Quote(port_) + " user=" + Quote(user_) + " dbname=" + name_;
  if (!extra.empty()) {
    s += ' ';
    s.append(extra);
  }
  return s;
}

std::string PgTestDb::Url(std::string_view query) const {
  // The host goes into the query because it may be a socket folder, whose slashes don't fit the
  // authority part.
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

struct PgLockHolder::Conn {
  std::unique_ptr<PGconn, PgConnCloser> pg;
};

// If the connection fails, pid_ stays 0, and Held(), WaitForWaiter() and Release() return at once
// without a query.
PgLockHolder::PgLockHolder(const PgTestDb& db, std::string_view lock_sql) : db_(db), conn_(new Conn) {
  conn_->pg.reset(PQconnectdb(db.ConnInfo().c_str()));
  if (PQstatus(conn_->pg.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "lock holder: " << PQerrorMessage(conn_->pg.get());
    return;
  }
  pid_ = PQbackendPID(conn_->pg.get());
  for (std::string sql : {std::string("BEGIN"), std::string(lock_sql)}) {
    std::unique_ptr<PGresult, PgResultCloser> res(PQexec(conn_->pg.get(), sql.c_str()));
    ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      ADD_FAILURE() << "lock holder: \"" << sql << "\": " << PQresultErrorMessage(res.get());
      return;
    }
  }
  // Seen from outside, by its own pid: the statement returned, so the lock is there.
  if (!PollUntil([this] { return Held(); }, std::chrono::seconds(20))) {
    ADD_FAILURE() << "lock holder: backend " << pid_ << " never held its lock";
  }
}

PgLockHolder::~PgLockHolder() { Release(); }

std::string PgLockHolder::Count(std::string_view where) const {
  return db_.Scalar("SELECT count(*) FROM " + std::string(where));
}

bool PgLockHolder::Held() const {
  if (pid_ == 0) return false;
  // A relation lock beyond a plain read: a row lock (RowShareLock) or a table lock.
  return Count("pg_locks WHERE pid = " + std::to_string(pid_) +
               " AND granted AND locktype = 'relation' AND mode <> 'AccessShareLock'") != "0";
}

bool PgLockHolder::WaitForWaiter(std::string_view statement, std::chrono::milliseconds timeout) const {
  if (pid_ == 0) return false;
  // Escapes statement for a LIKE pattern inside an SQL literal: a quote is doubled, while %, _ and
  // backslash get a backslash to match themselves. team_x becomes team\_x, and the % added later
  // allows any ending.
  std::string like;
  for (char c : statement) {
    if (c == '\'' || c == '%' || c == '_' || c == '\\') like += c == '\'' ? '\'' : '\\';
    like += c;
  }
  const std::string where = "pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND " +
                            std::to_string(pid_) + " = ANY(pg_blocking_pids(pid)) AND query LIKE '" + like + "%'";
  return PollUntil([&] { return Count(where) != "0"; }, timeout);
}

void PgLockHolder::Release() {
  // Makes a second call harmless, such as the destructor's after an explicit Release(). The
  // backend is ended from another connection because closing this one would not wait for its locks
  // to go.
  if (pid_ == 0) return;
  // Waits up to 10 s for the backend to be gone, and with it its locks; one already gone is fine.
  if (db_.Scalar("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE pid = " + std::to_string(pid_)) ==
      "f") {
    ADD_FAILURE() << "lock holder: backend " << pid_ << " did not end";
  }
  pid_ = 0;
  conn_->pg.reset();
}

void PgDatabaseTest::SetUp() {
  std::string why;
  bool skip = false;
  db_ = PgTestDb::Create(&why, &skip);
  // The skip and a failed assertion both return from SetUp, and gtest then leaves out the test
  // body, so it can't reach db() while db_ is null.
  if (skip) GTEST_SKIP() << why;
  ASSERT_TRUE(db_ != nullptr) << why;
}

}  // namespace quillmoor::test
