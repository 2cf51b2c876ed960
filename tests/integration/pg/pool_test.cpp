// The pool against a real server: typed round trips, errors, transactions, deadlines and
// cancellation reaching the server, connection reuse and replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/platform/call_scope.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "tests/support/pg_test_db/pg_test_db.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::pg {
namespace {

using namespace std::chrono_literals;
using ::quillmoor::test::FailsWith;
using ::quillmoor::test::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Gives "" for success and the error text otherwise. One comparison thus checks that a call failed
// and how it was worded: a call that wrongly succeeds compares as "" and fails the test.
template <typename T>
std::string Why(const Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// Drops the value and passes the error on, so that a callback returning Result<void> can end with
// a call that yields rows or a count. Matchers such as FailsWith(ErrUniqueViolation) still
// recognise the error afterwards.
template <typename T>
Result<void> Void(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A bound for calls that must not hang the suite if the code under test is wrong.
Context Guard() { return Context().WithTimeout(20s); }

// Holds a connection of pool inside a transaction, on a thread of its own, until Release().
class ConnectionHolder {
 public:
  // Returns once the callback is running, so from then on the connection is taken. Tests rely on
  // this: with pool_max_conns=1 the next call has to wait.
  explicit ConnectionHolder(Pool& pool) {
    std::promise<void> holding;
    // held_ comes from std::async, so its destructor blocks until the thread has finished. The
    // transaction cannot outlive this object.
    held_ = std::async(std::launch::async, [&pool, &holding, this] {
      return pool.InTx(Guard(), [&](Tx&) -> Result<void> {
        holding.set_value();
        release_.get_future().wait();
        return {};
      });
    });
    holding.get_future().wait();
  }
  // Setting a promise twice throws, and a throw out of a destructor ends the process, hence the
  // check of released_. After this body, destroying held_ waits for the transaction to end.
  ~ConnectionHolder() {
    if (!released_) release_.set_value();  // a failed test does not hang on the holder
  }
  // Comes back after InTx has returned, with the result of that transaction. Call it at most once:
  // a second set_value would throw.
  Result<void> Release() {
    released_ = true;
    release_.set_value();
    return held_.get();
  }

 private:
  bool released_ = false;
  // Declared before held_ on purpose. Members are destroyed in reverse order, so held_ waits for
  // its thread while the promise that thread uses still exists.
  std::promise<void> release_;
  std::future<Result<void>> held_;
};

class PoolTest : public test::PgDatabaseTest {
 protected:
  // extra adds connection settings to those of the test database, for example "pool_max_conns=1".
  // A failed Create is recorded and returned as null, which the tests check before going on.
  std::unique_ptr<Pool> NewPool(std::string_view extra = {}) {
    Result<std::unique_ptr<Pool>> pool = Pool::Create(db().ConnInfo(extra));
    EXPECT_THAT(pool, IsOk());
    return pool ? std::move(*pool) : nullptr;
  }

  // The pid of the server process identifies a connection: equal pids mean the same connection was
  // used, a new pid means it was replaced. Failure gives -1, which differs from a real pid, so
  // tests that expect a change also compare with -1.
  static std::int64_t BackendPid(Pool& pool, const Context& ctx = Guard()) {
    Result<Row> row = pool.QueryRow(ctx, Sql("SELECT pg_backend_pid()"));
    EXPECT_THAT(row, IsOk());
    if (!row) return -1;
    auto pid = row->Get<std::int32_t>(0);
    EXPECT_THAT(pid, IsOk());
    return pid.value_or(-1);
  }

  // Whether the backend pid is running a statement right now, seen from outside the pool.
  std::string ActiveStatements(std::int64_t pid) {
    // The state is 'active' while a statement executes. A backend that is idle, idle in a
    // transaction or gone gives "0". Using db() keeps the check possible while the pool's one
    // connection is busy.
    return db().Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                       " AND state = 'active'");
  }
};

// ---- typed round trips ----

constexpr Statement kCreateKinds =
    Sql("CREATE TABLE kinds (id int PRIMARY KEY, b bool, i4 int4, i8 int8, f8 float8, t text, by bytea, j jsonb,"
        " ts timestamptz, tsl timestamp, i8a int8[], i4a int4[], ta text[])");
// $1 is the id; $2 to $13 follow the order of the fields in Kinds. Parameters are matched by
// position, so the column list, the struct and the Exec call have to change together.
constexpr Statement kInsertKinds{"kinds_insert",
                                 "INSERT INTO kinds (id, b, i4, i8, f8, t, by, j, ts, tsl, i8a, i4a, ta)"
                                 " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)"};
// The same columns without id, in the same order, because Scan fills its targets by position.
constexpr Statement kSelectKinds{"kinds_select",
                                 "SELECT b, i4, i8, f8, t, by, j, ts, tsl, i8a, i4a, ta FROM kinds WHERE id = $1"};

// One row of the table kinds without its id. It serves both as the expected value and as the
// target of the read, so a round trip is checked field by field.
struct Kinds {
  bool b = false;
  std::int32_t i4 = 0;
  std::int64_t i8 = 0;
  double f8 = 0;
  std::string t;
  // A byte string, which may hold NUL and bytes that are not valid UTF-8. It shares its C++ type
  // with t and j, so the insert has to mark it as Bytea.
  std::string by;
  std::string j;  // in the canonical form the server writes jsonb in
  Timestamp ts;
  Timestamp tsl;
  std::vector<std::int64_t> i8a;
  std::vector<std::int32_t> i4a;
  std::vector<std::string> ta;
};

// Counts microseconds from 1970-01-01 UTC; negative values lie before it. At(-1) is the last
// microsecond of 1969.
Timestamp At(std::int64_t unix_micros) { return Timestamp(std::chrono::microseconds(unix_micros)); }

TEST_F(PoolTest, EveryKindRoundTrips) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), kCreateKinds), IsOk()) << "create";
  // Chosen for the edges of each kind. The byte string is built with an explicit length of 6
  // because its first byte is NUL, at which a plain literal would end. At(-86400000001) is one day
  // and one microsecond before the epoch, so rounding toward zero instead of down would show. The
  // jsonb value null is a JSON null, not an SQL NULL. An empty list and a list holding one empty
  // text are both present, since they must not be confused.
  const Kinds cases[] = {
      {true,
       42,
       1234567890123,
       3.25,
       "plain",
       "abc",
       R"({"a": 1})",
       At(1700000000123456),
       At(1),
       {1, 2, 3},
       {7},
       {"x"}},
      {false,
       std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int64_t>::min(),
       -1e-300,
       "Привет, мир! «ёлка»",
       std::string("\0\xff\x01 \\x", 6),
       R"({"k": "значение", "n": [1, 2.5, null]})",
       At(-1),
       At(-86400000001),
       {},
       {},
       {}},
      {true,
       std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<double>::infinity(),
       "",
       "",
       "[]",
       At(946684800000000),
       At(253402300799999999),
       {std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()},
       {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
       // Texts that array syntax would otherwise take for something else.
       {"", "NULL", "a,b", "{x}", "q\"uote", "back\\slash", " pad ", "кириллица"}},
      // Before the Christian era (year 0 is 1 BC).
      {false, 0, 0, 0.1, "x", "", "null", At(-62135596800000000 - 1), At(-62167219200000000), {}, {}, {""}},
  };
  // Raised before use, so the first case is row 1. The number is the primary key as well as the
  // trace label, which leads from a failure straight to its case.
  int id = 0;
  for (const Kinds& k : cases) {
    ++id;
    SCOPED_TRACE(id);
    // t, by and j are all std::string. The wrappers Bytea and Jsonb tell which kind of parameter
    // is meant, so the bytes are not taken for text.
    auto inserted = pool->Exec(Guard(), kInsertKinds, id, k.b, k.i4, k.i8, k.f8, k.t, Bytea{k.by}, Jsonb{k.j}, k.ts,
                               k.tsl, k.i8a, k.i4a, k.ta);
    ASSERT_THAT(inserted, IsOk());
    EXPECT_EQ(*inserted, 1);
    auto row = pool->QueryRow(Guard(), kSelectKinds, id);
    ASSERT_THAT(row, IsOk());
    Kinds got;
    auto scanned =
        row->Scan(got.b, got.i4, got.i8, got.f8, got.t, got.by, got.j, got.ts, got.tsl, got.i8a, got.i4a, got.ta);
    ASSERT_THAT(scanned, IsOk());
    EXPECT_EQ(got.b, k.b);
    EXPECT_EQ(got.i4, k.i4);
    EXPECT_EQ(got.i8, k.i8);
    // Compared exactly, without a tolerance: -1e-300, 0.1 and infinity have to come back as the
    // same double.
    EXPECT_EQ(got.f8, k.f8);
    EXPECT_EQ(got.t, k.t);
    EXPECT_EQ(got.by, k.by);
    EXPECT_EQ(got.j, k.j);
    // Compared as tick counts, so a mismatch of one microsecond shows as two integers in the
    // failure message.
    EXPECT_EQ(got.ts.time_since_epoch().count(), k.ts.time_since_epoch().count());
    EXPECT_EQ(got.tsl.time_since_epoch().count(), k.tsl.time_since_epoch().count());
    EXPECT_EQ(got.i8a, k.i8a);
    EXPECT_EQ(got.i4a, k.i4a);
    EXPECT_EQ(got.ta, k.ta);
  }
}

TEST_F(PoolTest, NullsRoundTripThroughOptionals) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), kCreateKinds), IsOk());
  std::optional<std::string> no_text;
  std::optional<std::int64_t> no_int;
  // NULL is passed in several spellings: a bare std::nullopt, an empty optional made in place and
  // an empty optional variable. std::nullopt carries no type of its own, yet it has to work for
  // columns as different as bool, bytea and int8[].
  auto inserted = pool->Exec(Guard(), kInsertKinds, 1, std::nullopt, std::optional<std::int32_t>(), no_int,
                             std::optional<double>(), no_text, std::nullopt, std::nullopt, std::optional<Timestamp>(),
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_THAT(inserted, IsOk());
  auto row = pool->QueryRow(Guard(), kSelectKinds, 1);
  ASSERT_THAT(row, IsOk());

  // The targets start out holding values. A Scan that skipped a NULL column instead of resetting
  // its target would leave one of them set, and the check below would fail.
  std::optional<bool> b = true;
  std::optional<std::int32_t> i4 = 1;
  std::optional<std::int64_t> i8 = 1;
  std::optional<double> f8 = 1;
  std::optional<std::string> t = "x", by = "x", j = "x";
  std::optional<Timestamp> ts = At(5), tsl = At(5);
  std::optional<std::vector<std::int64_t>> i8a = std::vector<std::int64_t>{1};
  std::optional<std::vector<std::int32_t>> i4a = std::vector<std::int32_t>{1};
  std::optional<std::vector<std::string>> ta = std::vector<std::string>{"x"};
  auto scanned = row->Scan(b, i4, i8, f8, t, by, j, ts, tsl, i8a, i4a, ta);
  ASSERT_THAT(scanned, IsOk());
  EXPECT_FALSE(b || i4 || i8 || f8 || t || by || j || ts || tsl || i8a || i4a || ta);

  // A NULL into a plain value is an error, not a silent zero.
  auto plain = row->Get<std::int64_t>(2);
  // Columns are counted from 0: b is 0, i4 is 1 and i8 is 2. The message repeats the index
  // together with the column name.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "column 2 (\"i8\"): is NULL; read it into a std::optional");

  // And a present value reads through an optional as itself.
  auto some = pool->QueryRow(Guard(), Sql("SELECT 'Hello, world!'"));
  ASSERT_THAT(some, IsOk());
  EXPECT_EQ(some->Get<std::optional<std::string>>(0).value(), std::optional<std::string>("Hello, world!"));
}

TEST_F(PoolTest, ReadingAColumnAsTheWrongKindFails) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  // One column for each refusal. The operator ^ gives float8 even for an int8 operand, so f is a
  // float while big is cast back. 2 to the power 40 is 1099511627776, far above the int32 maximum
  // of 2147483647.
  auto row = pool->QueryRow(Guard(), Sql("SELECT 'text'::text AS t, 2::int8 ^ 40 AS f, (2::int8 ^ 40)::int8 AS big,"
                                         " ARRAY['a', NULL] AS holes, 1.5::numeric AS n, ARRAY[[1,2],[3,4]] AS grid"));
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(Why(row->Get<std::int64_t>(0)), "column 0 (\"t\"): cannot read text as an integer");
  EXPECT_EQ(Why(row->Get<std::int64_t>(1)), "column 1 (\"f\"): cannot read float8 as an integer");
  EXPECT_EQ(Why(row->Get<std::int32_t>(2)), "column 2 (\"big\"): value 1099511627776 does not fit int32");
  // The same column reads well as int64, so the refusal above is about the size of the target, not
  // the type of the column.
  EXPECT_EQ(row->Get<std::int64_t>(2).value_or(0), 1099511627776);
  EXPECT_EQ(Why(row->Get<std::vector<std::string>>(3)), "column 3 (\"holes\"): array has a NULL element");
  // A numeric is not turned into text silently. A caller who wants that has to cast in the SQL.
  EXPECT_EQ(Why(row->Get<std::string>(4)), "column 4 (\"n\"): cannot read type oid 1700 as text");
  EXPECT_EQ(Why(row->Get<std::vector<std::int64_t>>(5)),
            "column 5 (\"grid\"): cannot read a 2-dimensional array as a list");
  // The six columns have the indexes 0 to 5, so 6 is the first one past the end.
  EXPECT_EQ(Why(row->Get<bool>(6)), "column 6 out of range (the result has 6 columns)");
  std::string a, b;
  // The number of targets must equal the number of columns. A shorter list is refused rather than
  // filled from the leading columns.
  EXPECT_EQ(Why(row->Scan(a, b)), "Scan of 2 values from a row of 6 columns");
}

TEST_F(PoolTest, ParametersThatCannotBeSentFailBeforeTheServer) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  // The explicit length 3 keeps the NUL and the b after it; from the literal alone the string
  // would be just "a".
  auto nul = pool->Query(Guard(), Sql("SELECT $1::text"), std::string("a\0b", 3));
  EXPECT_EQ(Why(nul), "parameter $1: text contains a NUL byte");
  // The largest uint64 is 18446744073709551615, about twice what int8 can hold. Sending its bits
  // unchanged would store -1, so it has to be refused.
  auto big = pool->Query(Guard(), Sql("SELECT $1::int8"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Why(big), "parameter $1: unsigned value does not fit a signed 64-bit integer");
}

TEST_F(PoolTest, ArrayParametersSelectWithAny) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE teams (id int PRIMARY KEY, name text, roles text[])")), IsOk());
  ASSERT_TRUE(pool->Exec(Guard(), Sql("INSERT INTO teams VALUES (1, 'a', '{user}'), (2, 'b', '{user,author}'),"
                                      " (3, 'c', '{}')")));
  // One array parameter stands for a list of any length. The SQL text stays the same for three ids
  // or none, which a named statement needs, as its name is tied to one text.
  constexpr Statement kByIds{"teams_by_ids", "SELECT id FROM teams WHERE id = ANY($1) ORDER BY id"};
  constexpr Statement kByNames{"teams_by_names", "SELECT id FROM teams WHERE name = ANY($1) ORDER BY id"};
  // Dereferences the result, so it may be called only after IsOk has been asserted. An id that
  // cannot be read becomes -1, which matches no expected list.
  auto ids = [](const Result<Rows>& rows) {
    std::vector<std::int64_t> out;
    for (const Row& r : *rows) out.push_back(r.Get<std::int64_t>(0).value_or(-1));
    return out;
  };
  // Id 99 does not exist and is simply not found. The ids come back as 1, 3 although they were
  // given as 3, 1, because the order is set by ORDER BY.
  auto some = pool->Query(Guard(), kByIds, std::vector<std::int64_t>{3, 1, 99});
  ASSERT_THAT(some, IsOk());
  EXPECT_THAT(ids(some), ElementsAre(1, 3));
  // An empty list must arrive as an empty array. = ANY of an empty array is false for every row,
  // so the answer is no rows and not an error.
  auto none = pool->Query(Guard(), kByIds, std::vector<std::int64_t>{});
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(ids(none), IsEmpty());
  auto names = pool->Query(Guard(), kByNames, std::vector<std::string>{"b", "c"});
  ASSERT_THAT(names, IsOk());
  EXPECT_THAT(ids(names), ElementsAre(2, 3));

  // A role list written and read as text[].
  ASSERT_TRUE(pool->Exec(Guard(), Sql("UPDATE teams SET roles = $1 WHERE id = 3"),
                         std::vector<std::string>{"admin", "организатор"}));
  // Row 3 began with the empty list '{}', so what is read here can only come from the update.
  auto roles = pool->QueryRow(Guard(), Sql("SELECT roles FROM teams WHERE id = 3"));
  ASSERT_THAT(roles, IsOk());
  EXPECT_THAT(roles->Get<std::vector<std::string>>(0).value(), ElementsAre("admin", "организатор"));
}

TEST_F(PoolTest, JsonbParametersWorkWithJsonbOperators) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE users (id int PRIMARY KEY, roles jsonb NOT NULL)")), IsOk());
  ASSERT_THAT(pool->Exec(Guard(), Sql("INSERT INTO users VALUES (1, $1)"), Jsonb{R"(["user"])"}), IsOk());
  // $1 is used twice: as the value to append and in the test that it is not there yet. The second
  // condition makes the statement repeatable: the first call changes 1 row, the same call again
  // changes 0.
  constexpr Statement kAddRole{"users_add_role",
                               "UPDATE users SET roles = roles || $1 WHERE id = $2 AND NOT roles @> $1"};
  EXPECT_EQ(pool->Exec(Guard(), kAddRole, Jsonb{R"(["автор"])"}, 1).value_or(-1), 1);
  EXPECT_EQ(pool->Exec(Guard(), kAddRole, Jsonb{R"(["автор"])"}, 1).value_or(-1), 0);
  auto roles = pool->QueryRow(Guard(), Sql("SELECT roles FROM users WHERE id = 1"));
  ASSERT_THAT(roles, IsOk());
  EXPECT_EQ(roles->Get<std::string>(0).value(), R"(["user", "автор"])");
}

// ---- rows and counts ----

TEST_F(PoolTest, QueryRowWithoutRowsIsErrNoRows) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  auto none = pool->QueryRow(Guard(), Sql("SELECT 1 WHERE false"));
  ASSERT_THAT(none, FailsWith(ErrNoRows));
  EXPECT_EQ(none.error().Text(), "no rows in result set");
  // No server error lies behind this result, so there is no SQLSTATE to report.
  EXPECT_EQ(SqlState(none.error()), "");
  EXPECT_EQ(DependencyOf(none.error()), Dependency::kNone);  // an answer, not a failure

  // The query yields 5, 6 and 7. QueryRow returns the first of them, and the further rows are not
  // an error.
  auto first = pool->QueryRow(Guard(), Sql("SELECT x FROM generate_series(5, 7) x"));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Get<std::int64_t>(0).value_or(-1), 5);
}

TEST_F(PoolTest, ExecReportsAffectedRows) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE t (id int, v text)")), IsOk());
  // The steps build on one another, so their order matters. Three rows go in, two of them with
  // 'b', which the update turns into 'c'. Id 42 matches nothing and gives 0, not an error. For a
  // SELECT the count is the number of rows returned. The last step removes ids 1 and 3.
  const std::pair<Statement, std::int64_t> steps[] = {
      {Sql("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'b')"), 3},
      {Statement{"t_update", "UPDATE t SET v = 'c' WHERE v = 'b'"}, 2},
      {Sql("DELETE FROM t WHERE id = 42"), 0},
      {Sql("SELECT * FROM t"), 3},
      {Sql("DELETE FROM t WHERE id <> 2"), 2},
  };
  for (const auto& [st, want] : steps) {
    auto n = pool->Exec(Guard(), st);
    ASSERT_THAT(n, IsOk()) << st.sql;
    EXPECT_EQ(*n, want) << st.sql;
  }
  // With RETURNING the statement both changes and yields rows: Affected() counts the change,
  // Size() the rows sent back.
  auto returned = pool->Query(Guard(), Sql("INSERT INTO t VALUES (9, 'z') RETURNING id"));
  ASSERT_THAT(returned, IsOk());
  EXPECT_EQ(returned->Affected(), 1);
  ASSERT_EQ(returned->Size(), 1u);
  EXPECT_EQ((*returned)[0].Get<std::int32_t>(0).value_or(-1), 9);
}

// ---- server errors ----

TEST_F(PoolTest, ServerErrorsCarryTextAndSqlState) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE users (id serial PRIMARY KEY, email text NOT NULL UNIQUE)")),
              IsOk());
  constexpr Statement kInsert{"users_insert", "INSERT INTO users (email) VALUES ($1) RETURNING id"};
  ASSERT_THAT(pool->QueryRow(Guard(), kInsert, "a@b.c"), IsOk());
  // The same address a second time breaks the UNIQUE constraint. The expected text contains
  // users_email_key, the name the server derives from table and column when none is given.
  auto dup = pool->QueryRow(Guard(), kInsert, "a@b.c");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            "ERROR: duplicate key value violates unique constraint \"users_email_key\" (SQLSTATE 23505)");
  EXPECT_THAT(dup, FailsWith(ErrUniqueViolation));
  EXPECT_EQ(SqlState(dup.error()), "23505");
  // Callers usually add words of their own to an error. The checks after this line hold only if
  // Is, SqlState and DependencyOf look through %w to the error inside.
  Error wrapped = Wrap("sign-up: %w", dup.error());
  EXPECT_TRUE(Is(wrapped, ErrUniqueViolation));
  EXPECT_EQ(SqlState(wrapped), "23505");
  // A constraint that held is an answer about the data; any other class is the server failing.
  EXPECT_EQ(DependencyOf(wrapped), Dependency::kNone);

  // The first two characters of a SQLSTATE are its class. 23502, a NULL where none is allowed,
  // belongs to class 23 and counts as an answer about the data. 42601 and 42P01 are of class 42
  // and count against the database.
  const std::pair<Statement, std::string> others[] = {
      {Sql("INSERT INTO users (email) VALUES (NULL)"), "23502"},
      {Sql("SELEC 1"), "42601"},
      {Sql("SELECT * FROM missing"), "42P01"},
  };
  for (const auto& [st, code] : others) {
    auto r = pool->Exec(Guard(), st);
    ASSERT_FALSE(r) << st.sql;
    EXPECT_EQ(SqlState(r.error()), code) << r.error().Text();
    EXPECT_EQ(DependencyOf(r.error()), code.starts_with("23") ? Dependency::kNone : Dependency::kDatabase) << code;
    // 23502 shares its class with the unique violation 23505. ErrUniqueViolation has to match the
    // full code, not the class.
    EXPECT_FALSE(Is(r.error(), ErrUniqueViolation));
    EXPECT_THAT(r.error().Text(), StartsWith("ERROR: "));
    EXPECT_THAT(r.error().Text(), HasSubstr("(SQLSTATE " + code + ")"));
  }
}

// ---- transactions ----

TEST_F(PoolTest, InTxCommitsOnSuccessAndRollsBackOnError) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE t (id int PRIMARY KEY)")), IsOk());
  // Runs on the pool, outside the transactions tested here, so it counts committed rows.
  auto count = [&] { return pool->QueryRow(Guard(), Sql("SELECT count(*) FROM t"))->Get<std::int64_t>(0).value(); };

  // One connection for the whole transaction, and the callback's value comes back.
  Result<std::int64_t> ok = pool->InTx(Guard(), [&](Tx& tx) -> Result<std::int64_t> {
    std::set<std::int64_t> pids;
    // The pid is read after each insert and collected in a set. One element at the end means that
    // the three inserts ran on the same backend.
    for (int i = 1; i <= 3; ++i) {
      if (auto r = tx.Exec(Guard(), Sql("INSERT INTO t VALUES ($1)"), i); !r) return Fail(r.error());
      pids.insert(tx.QueryRow(Guard(), Sql("SELECT pg_backend_pid()"))->Get<std::int32_t>(0).value());
    }
    if (pids.size() != 1) return Fail("statements of one transaction ran on several connections");
    return 3;
  });
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(count(), 3);

  // The first statement travels with BEGIN (a named one also with its preparation): it is
  // inside the transaction all the same.
  const Error kRefused = Error::New("refused by the callback");
  // The insert is tried unnamed, then named, then under the same name once more, when it may
  // already be prepared. All three use id 10: had one of them stayed, the next would fail with a
  // duplicate key and not with kRefused.
  for (const Statement& insert :
       {Sql("INSERT INTO t VALUES (10)"), Statement{"pg_test_insert", "INSERT INTO t VALUES (10)"},
        Statement{"pg_test_insert", "INSERT INTO t VALUES (10)"}}) {
    SCOPED_TRACE(insert.name);
    Result<void> refused = pool->InTx(Guard(), [&](Tx& tx) -> Result<void> {
      if (auto r = tx.Exec(Guard(), insert); !r) return Fail(r.error());
      return Fail(kRefused);
    });
    // The callback's own error comes back, not one that merely says the transaction was rolled
    // back.
    ASSERT_THAT(refused, FailsWith(kRefused));
    EXPECT_EQ(count(), 3);
  }
  // A callback that runs no statement commits nothing and returns its value.
  Result<std::int64_t> idle = pool->InTx(Guard(), [](Tx&) -> Result<std::int64_t> { return 7; });
  ASSERT_THAT(idle, IsOk());
  EXPECT_EQ(*idle, 7);

  // Id 11 is accepted and id 1 collides with a row committed earlier. The count stays at 3, so the
  // error of the second statement also undid the first.
  Result<void> dup = pool->InTx(Guard(), [&](Tx& tx) -> Result<void> {
    if (auto r = tx.Exec(Guard(), Sql("INSERT INTO t VALUES (11)")); !r) return Fail(r.error());
    if (auto r = tx.Exec(Guard(), Sql("INSERT INTO t VALUES (1)")); !r) return Fail(r.error());
    return {};
  });
  ASSERT_THAT(dup, FailsWith(ErrUniqueViolation));
  EXPECT_EQ(count(), 3);
}

TEST_F(PoolTest, InTxDoesNotCommitAFailedTransaction) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE t (id int PRIMARY KEY)")), IsOk());
  // The callback swallows the statement error; the server has already aborted the transaction.
  Result<void> swallowed = pool->InTx(Guard(), [&](Tx& tx) -> Result<void> {
    (void)tx.Exec(Guard(), Sql("INSERT INTO t VALUES (1)"));
    (void)tx.Exec(Guard(), Sql("SELECT 1/0"));
    return {};
  });
  // The server answers a COMMIT in an aborted transaction with a rollback and raises no error.
  // InTx has to notice that, or the caller would believe that row 1 was stored.
  ASSERT_THAT(swallowed, FailsWith(ErrTxCommitRollback));
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(PoolTest, ALastStatementCommitsWithItsTransaction) {
  // With a single connection, a case that leaves its transaction open or loses the connection
  // disturbs the very next one instead of going unnoticed.
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE t (id int PRIMARY KEY)")), IsOk());
  // Checked at the commit: a row of d without its row of t fails there, not in its statement.
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE d (id int REFERENCES t DEFERRABLE INITIALLY DEFERRED)")), IsOk());
  // Reads from outside the pool, so it sees what was committed and nothing that is still pending.
  auto ids = [&] { return db().Scalar("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM t"); };
  // The cases share this statement on one connection, so it is prepared in the first of them and
  // found prepared in the later ones.
  const Statement kNamed{"pg_test_last", "INSERT INTO t VALUES ($1) RETURNING id"};
  // The cases run in order on the same table. stored is the whole content of t after the case,
  // including the rows of the cases before it.
  struct Case {
    std::string name;
    std::function<Result<void>(Tx&)> fn;
    std::string outcome;  // "" for success, else a part of the error
    std::string stored;
  };
  const Case cases[] = {
      {"after other statements",
       [&](Tx& tx) -> Result<void> {
         if (auto r = tx.Exec(Guard(), Sql("INSERT INTO t VALUES (1)")); !r) return Fail(r.error());
         // Sends the final statement of the transaction together with the commit. Its rows can
         // still be read afterwards, which the next lines check.
         Result<Rows> last = tx.QueryLast(Guard(), kNamed, 2);  // prepared in the same round trip
         if (!last) return Fail(last.error());
         if ((*last)[0].Get<std::int32_t>(0).value_or(0) != 2) return Fail("wrong row");
         return {};
       },
       "", "1,2"},
      {"alone, with its BEGIN", [&](Tx& tx) { return Void(tx.QueryLast(Guard(), kNamed, 3)); }, "", "1,2,3"},
      {"failing: nothing stays",
       [&](Tx& tx) -> Result<void> {
         if (auto r = tx.Exec(Guard(), Sql("INSERT INTO t VALUES (4)")); !r) return Fail(r.error());
         // Id 1 exists since the first case, so this fails, and id 4 from the statement before it
         // has to go too.
         return Void(tx.QueryLast(Guard(), kNamed, 1));
       },
       "duplicate key", "1,2,3"},
      {"refused at its commit",
       [&](Tx& tx) -> Result<void> {
         if (auto r = tx.Exec(Guard(), Sql("INSERT INTO t VALUES (5)")); !r) return Fail(r.error());
         // d accepts the row at first, because its foreign key is checked at the commit. That
         // commit belongs to QueryLast, so the refusal is expected as the outcome, and id 5 is
         // undone with it.
         return Void(tx.QueryLast(Guard(), Sql("INSERT INTO d VALUES (99)")));
       },
       "foreign key", "1,2,3"},
      {"a statement after it",
       [&](Tx& tx) -> Result<void> {
         // This call already commits id 6. The statement after it is refused because the
         // transaction has ended, and the failure that InTx then reports cannot take id 6 back:
         // stored holds 6 but not 7.
         if (auto r = tx.QueryLast(Guard(), kNamed, 6); !r) return Fail(r.error());
         return Void(tx.Exec(Guard(), Sql("INSERT INTO t VALUES (7)")));
       },
       "has ended", "1,2,3,6"},
      {"its error swallowed",
       [&](Tx& tx) -> Result<void> {
         (void)tx.QueryLast(Guard(), kNamed, 1);
         // The callback claims success although its last statement failed on the duplicate id 1.
         // InTx must still report the rollback.
         return {};
       },
       "commit unexpectedly resulted in rollback", "1,2,3,6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = pool->InTx(Guard(), c.fn);
    if (c.outcome.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(Why(r), HasSubstr(c.outcome));
    }
    EXPECT_EQ(ids(), c.stored);
    // The one connection is idle and usable again.
    EXPECT_EQ(db().Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE"
                          " 'idle in transaction%'"),
              "0");
    EXPECT_THAT(pool->Exec(Guard(), Sql("SELECT 1")), IsOk());
  }
  // On the pool it is a statement by itself.
  ASSERT_THAT(pool->QueryLast(Guard(), kNamed, 8), IsOk());
  // Id 8 is stored without a surrounding transaction, while 4, 5 and 7 from the cases above stay
  // absent.
  EXPECT_EQ(ids(), "1,2,3,6,8");
}

TEST_F(PoolTest, InTxThatThrowsLeavesNothingAndFreesTheConnection) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE t (id int)")), IsOk());
  // The exception passes through InTx to the caller and is not turned into an error result. InTx
  // has to end the transaction on that path as well.
  EXPECT_THROW((void)pool->InTx(Guard(),
                                [&](Tx& tx) -> Result<void> {
                                  (void)tx.Exec(Guard(), Sql("INSERT INTO t VALUES (1)"));
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM t"), "0");
  // Needs the pool's one connection. Had the exception left it checked out, this call would wait
  // until the 20 s of Guard() had passed and then fail.
  auto after = pool->QueryRow(Guard(), Sql("SELECT count(*) FROM t"));
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->Get<std::int64_t>(0).value_or(-1), 0);
}

TEST_F(PoolTest, RowLockInsideATransactionHoldsOffOthers) {
  auto pool = NewPool();
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE scenarios (id int PRIMARY KEY, story text)")), IsOk());
  ASSERT_THAT(pool->Exec(Guard(), Sql("INSERT INTO scenarios VALUES (1, '{}')")), IsOk());
  constexpr Statement kLock{"scenario_lock", "SELECT story FROM scenarios WHERE id = $1 FOR UPDATE"};

  // Two signals fix the order of events: locked says that the first transaction has the row,
  // release lets it write and commit.
  std::promise<void> locked, release;
  std::future<Result<void>> holder = std::async(std::launch::async, [&] {
    return pool->InTx(Guard(), [&](Tx& tx) -> Result<void> {
      if (auto r = tx.QueryRow(Guard(), kLock, 1); !r) return Fail(r.error());
      locked.set_value();
      release.get_future().wait();
      return Void(tx.Exec(Guard(), Sql("UPDATE scenarios SET story = 'first' WHERE id = 1")));
    });
  });
  locked.get_future().wait();
  // The limit is set on the transaction and on the statement in it. The row is locked, so the
  // statement waits on the server, and it is the 200 ms that end this wait.
  Result<void> second = pool->InTx(Context().WithTimeout(200ms), [&](Tx& tx) -> Result<void> {
    return Void(tx.QueryRow(Context().WithTimeout(200ms), kLock, 1));
  });
  ASSERT_THAT(second, FailsWith(ErrDeadlineExceeded));
  // Must come after the check above. Released earlier, the first transaction would free the row
  // and the second could get the lock.
  release.set_value();
  Result<void> first = holder.get();
  ASSERT_THAT(first, IsOk());
  auto story = pool->QueryRow(Guard(), kLock, 1);  // no transaction: the lock ends with the statement
  ASSERT_THAT(story, IsOk());
  EXPECT_EQ(story->Get<std::string>(0).value_or(""), "first");
}

// ---- results released, connection reused ----

TEST_F(PoolTest, APoolOfOneSurvivesFailingStatements) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  // The yardstick for the loop below: a case that costs the pool its connection shows as a
  // different pid.
  const std::int64_t pid = BackendPid(*pool);
  // Both parameters are integers, so a text such as "abc" or "x" cannot be converted. The name
  // makes the failures happen to a prepared statement too.
  constexpr Statement kTwo{"two_params", "SELECT $1::int + $2::int"};
  struct Case {
    std::string name;
    std::function<std::string()> run;  // the error text
  };
  // In the first case x runs from 1 to 5: 10/(3-1) gives 5, 10/(3-2) gives 10, and x = 3 divides
  // by zero. The error thus belongs to a row after the first, when the server may already have
  // produced results, and the connection must be read to its end before it can be used again.
  const Case cases[] = {
      {"fails mid-read",
       [&] { return Why(pool->Query(Guard(), Sql("SELECT 10 / (3 - x) FROM generate_series(1, 5) x"))); }},
      {"bad parameter", [&] { return Why(pool->Query(Guard(), kTwo, "abc", 1)); }},
      {"too few parameters", [&] { return Why(pool->Query(Guard(), kTwo, 1)); }},
      {"syntax",
       [&] {
         return Why(pool->Query(Guard(), Statement{"bad_syntax", "SELEC 1"}));
       }},
      {"two statements", [&] { return Why(pool->Query(Guard(), Sql("SELECT 1; SELECT 2"))); }},
      {"wrong getter",
       [&] {
         // The statement itself succeeds here. The error arises on the client, when a text column
         // is read as bool.
         auto row = pool->QueryRow(Guard(), Sql("SELECT 'x'"));
         return row ? Why(row->Get<bool>(0)) : Why(row);
       }},
      {"failed transaction",
       [&] { return Why(pool->InTx(Guard(), [&](Tx& tx) { return Void(tx.Exec(Guard(), Sql("SELECT 1/0"))); })); }},
      // Sent with BEGIN (and with its preparation) in one round trip.
      {"a transaction's first statement does not parse",
       [&] {
         // Under its name the statement has to be prepared first, and that is what fails. Neither
         // the transaction that was begun with it nor the name may stay behind on the connection.
         return Why(pool->InTx(Guard(), [&](Tx& tx) {
           return Void(tx.Exec(Guard(), Statement{"bad_tx", "SELEC 1"}));
         }));
       }},
      {"a transaction's first statement fails mid-read",
       [&] { return Why(pool->InTx(Guard(), [&](Tx& tx) { return Void(tx.Query(Guard(), kTwo, 1, "x")); })); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text would mean that the case succeeded and tested nothing.
    EXPECT_NE(c.run(), "");
    // Still the same single connection, back in the pool and idle.
    EXPECT_EQ(BackendPid(*pool), pid);
  }
  // kTwo failed several times above with unusable parameters. It has to work under the same name
  // once the parameters are right.
  auto sum = pool->QueryRow(Guard(), kTwo, 2, 3);
  ASSERT_THAT(sum, IsOk());
  EXPECT_EQ(sum->Get<std::int32_t>(0).value_or(0), 5);
}

TEST_F(PoolTest, NamedStatementIsPreparedOnceAndReused) {
  // One connection is needed for the count below: prepared statements belong to a session, and
  // pg_prepared_statements lists those of the session that asks.
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  constexpr Statement kEcho{"pg_test_echo", "SELECT $1::text"};
  for (int i = 0; i < 25; ++i) {
    auto row = pool->QueryRow(Guard(), kEcho, std::to_string(i));
    ASSERT_THAT(row, IsOk());
    EXPECT_EQ(row->Get<std::string>(0).value_or(""), std::to_string(i));
  }
  // This query has no name, so it does not count itself. The count of 1 therefore means that 25
  // runs led to a single preparation, and min(statement) gives its text.
  auto prepared = pool->QueryRow(Guard(), Sql("SELECT count(*), min(statement) FROM pg_prepared_statements"));
  ASSERT_THAT(prepared, IsOk());
  EXPECT_EQ(prepared->Get<std::int64_t>(0).value_or(-1), 1);
  EXPECT_EQ(prepared->Get<std::string>(1).value_or(""), "SELECT $1::text");

  // Same name, other SQL. Without the check the connection would run the text it has already
  // prepared and return a text where an integer was asked for.
  auto clash = pool->Query(Guard(), Statement{"pg_test_echo", "SELECT $1::int"}, 1);
  EXPECT_EQ(Why(clash), "statement name \"pg_test_echo\" is already prepared with other SQL");
}

// ---- deadlines and cancellation ----

TEST_F(PoolTest, ADoneContextFailsAtOnceWithoutTheServer) {
  // Nothing listens here: only an attempt to connect could produce another error.
  auto nowhere = Pool::Create("host=/nonexistent/socket/dir port=1 dbname=x");
  // Create succeeds although no server can be reached: the connection is opened when a call needs
  // one.
  ASSERT_THAT(nowhere, IsOk());
  std::shared_ptr<CancelSource> cancel;
  Context cancelled = Context().WithCancel(&cancel);
  cancel->Cancel();
  // The deadline is already 1 ms in the past when the context is made, so no call can be quick
  // enough to meet it.
  Context expired = Context().WithDeadline(Context::Clock::now() - 1ms);
  auto real = NewPool();
  ASSERT_TRUE(real);
  // Both pools must give the same answers. The first shows that no connection is attempted, the
  // second that a working server makes no difference.
  for (Pool* pool : {nowhere->get(), real.get()}) {
    auto a = pool->Query(expired, Sql("SELECT 1"));
    ASSERT_THAT(a, FailsWith(ErrDeadlineExceeded));
    EXPECT_EQ(a.error().Text(), "context deadline exceeded");
    EXPECT_EQ(DependencyOf(a.error()), Dependency::kNone);  // the caller's end, not the database's
    auto b = pool->Exec(cancelled, Sql("SELECT 1"));
    ASSERT_THAT(b, FailsWith(ErrCanceled));
    EXPECT_EQ(b.error().Text(), "context canceled");
    // Shows that the callback was not entered: it may have effects outside the database, which no
    // rollback would undo.
    bool called = false;
    auto c = pool->InTx(cancelled, [&](Tx&) -> Result<void> {
      called = true;
      return {};
    });
    EXPECT_FALSE(called);
    ASSERT_THAT(c, FailsWith(ErrCanceled));
  }
  // The counterpart: with a live context the same pool does try to connect. The error now comes
  // from connecting and counts against the database.
  auto live = (*nowhere)->Query(Guard(), Sql("SELECT 1"));
  ASSERT_FALSE(live);
  EXPECT_THAT(live.error().Text(), StartsWith("failed to connect: "));
  EXPECT_EQ(DependencyOf(live.error()), Dependency::kDatabase);
}

TEST_F(PoolTest, AnEndedCallCancelsItsStatementOnTheServer) {
  struct Case {
    std::string name;
    const Error* want;
    // Builds the context when the case starts, so the 200 ms are not used up by setting up the
    // pool. A thread that does the cancelling goes into the vector, which outlives the call.
    std::function<Context(std::vector<std::jthread>*)> make;
  };
  const Case cases[] = {
      {"deadline", &ErrDeadlineExceeded, [](auto*) { return Context().WithTimeout(200ms); }},
      {"cancel from another thread", &ErrCanceled,
       [](std::vector<std::jthread>* threads) {
         std::shared_ptr<CancelSource> source;
         Context ctx = Context().WithCancel(&source);
         // Captures the shared_ptr by value, so the source stays alive after this function has
         // returned.
         threads->emplace_back([source] {
           std::this_thread::sleep_for(200ms);
           source->Cancel();
         });
         return ctx;
       }},
  };
  // The statement alone, sent with its first preparation, and sent with its transaction's BEGIN.
  constexpr Statement kSleep{"pg_test_sleep", "SELECT pg_sleep(30)"};
  const std::pair<std::string, std::function<Result<void>(Pool&, const Context&)>> ways[] = {
      {"alone", [](Pool& p, const Context& ctx) { return Void(p.Query(ctx, Sql("SELECT pg_sleep(30)"))); }},
      {"prepared with it", [&](Pool& p, const Context& ctx) { return Void(p.Query(ctx, kSleep)); }},
      {"first in a transaction",
       [](Pool& p, const Context& ctx) {
         return p.InTx(ctx, [&](Tx& tx) { return Void(tx.Query(ctx, Sql("SELECT pg_sleep(30)"))); });
       }},
  };
  for (const Case& c : cases) {
    // Two endings times three ways of sending make six runs, since the cancellation may arrive
    // while different numbers of commands are under way.
    for (const auto& [way, run] : ways) {
      SCOPED_TRACE(c.name + ", " + way);
      // A new pool for each run. The cancelled call costs the pool its connection, and "prepared
      // with it" needs a connection that does not know kSleep yet.
      auto pool = NewPool("pool_max_conns=1");
      ASSERT_TRUE(pool);
      const std::int64_t pid = BackendPid(*pool);
      // std::jthread joins when destroyed, so the cancelling thread has ended before the next run
      // begins.
      std::vector<std::jthread> threads;
      Context ctx = c.make(&threads);
      Result<void> slept = run(*pool, ctx);
      ASSERT_THAT(slept, FailsWith(*c.want));
      EXPECT_EQ(slept.error().Text(), c.want->Text());
      // The statement would sleep for 30 s. If the client had merely stopped waiting, the backend
      // would still be active now.
      EXPECT_EQ(ActiveStatements(pid), "0");
      // The pool goes on, on a new connection.
      const std::int64_t next = BackendPid(*pool);
      // Checked separately, because the -1 of a failed call would also differ from pid.
      EXPECT_NE(next, -1);
      EXPECT_NE(next, pid);
    }
  }
}

TEST_F(PoolTest, WaitingForAFreeConnectionHonoursTheContext) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  // Occupies the only connection, so the queries below wait inside the pool and do not reach the
  // server.
  ConnectionHolder holder(*pool);

  auto timed = pool->Query(Context().WithTimeout(200ms), Sql("SELECT 1"));
  ASSERT_THAT(timed, FailsWith(ErrDeadlineExceeded));

  std::shared_ptr<CancelSource> source;
  Context cancellable = Context().WithCancel(&source);
  // Cancels while the query below is waiting. That context has no deadline of its own, so the
  // cancellation is what ends the wait.
  std::jthread canceller([source] {
    std::this_thread::sleep_for(100ms);
    source->Cancel();
  });
  auto cancelled = pool->Query(cancellable, Sql("SELECT 1"));
  ASSERT_THAT(cancelled, FailsWith(ErrCanceled));

  // A waiter without a deadline gets the connection once it is given back.
  std::future<Result<Row>> waiter =
      std::async(std::launch::async, [&] { return pool->QueryRow(Guard(), Sql("SELECT 7")); });
  // Whether the waiter is already queued at this moment does not matter: it takes the connection
  // now or finds it free a little later.
  ASSERT_TRUE(holder.Release());
  Result<Row> seven = waiter.get();
  ASSERT_THAT(seven, IsOk());
  EXPECT_EQ(seven->Get<std::int32_t>(0).value_or(0), 7);
}

// Cancellation is signalled: the statement's wait and the pool's waiter wake when the context
// is cancelled, not on their next look at it. The bounds are generous (a loaded machine); the
// figures are printed so a run shows how soon.
// Cancels its context from a thread of its own once ready() holds, and tells how long after
// that a call came back.
class Canceller {
 public:
  // ready is polled every 2 ms, at most 5000 times, which is about 10 s. After that the context is
  // cancelled anyway, so a condition that does not come true gives a failed test and not an
  // endless one. Starting the thread in the initializer list works because it comes last, after
  // the members it uses.
  explicit Canceller(std::function<bool()> ready)
      : ctx_(Context().WithCancel(&source_)), thread_([this, ready = std::move(ready)] {
          for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(2ms);
          // Taken just before Cancel(), so the measured time includes the cancelling itself. The
          // value also passes from this thread to the test through the promise.
          at_.set_value(Context::Clock::now());
          source_->Cancel();
        }) {}
  const Context& Ctx() const { return ctx_; }
  // The time from Cancel() to returned, printed and recorded as name.
  std::chrono::microseconds Took(Context::Clock::time_point returned, const std::string& name) {
    // get() waits until the time of the cancellation is known. A promise gives out its future
    // once, so Took may be called once per object.
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(returned - at_.get_future().get());
    std::printf("%s: %lld us after Cancel()\n", name.c_str(), static_cast<long long>(took.count()));
    ::testing::Test::RecordProperty(name, std::to_string(took.count()));
    return took;
  }

 private:
  // Must be declared before ctx_: WithCancel fills it while ctx_ is being initialized, and a later
  // declaration would reset it to null afterwards.
  std::shared_ptr<CancelSource> source_;
  Context ctx_;
  std::promise<Context::Clock::time_point> at_;
  // Declared last, so it starts after the other members exist and is joined before they are
  // destroyed.
  std::jthread thread_;
};

TEST_F(PoolTest, ACancelledContextWakesABlockedStatementAtOnce) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  const std::int64_t pid = BackendPid(*pool);
  // Cancel once the statement is running on the server.
  Canceller canceller([&] { return ActiveStatements(pid) == "1"; });
  auto slept = pool->Query(canceller.Ctx(), Sql("SELECT pg_sleep(30)"));
  // Read before any check, so the work of the assertions does not add to the measured time.
  const auto returned = Context::Clock::now();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrCanceled)) << slept.error().Text();
  // One second is generous for a wake-up but far below the 30 s of the sleep, so a call that
  // waited for its statement to finish cannot pass.
  EXPECT_LT(canceller.Took(returned, "pg_sleep_30_cancel_to_return"), 1s);
  EXPECT_EQ(ActiveStatements(pid), "0");
}

TEST_F(PoolTest, ACancelledContextReleasesAPoolWaiterAtOnce) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  ConnectionHolder holder(*pool);
  const auto from = Context::Clock::now();
  // Counts from a moment before the query starts. The 100 ms give it time to join the queue, so
  // the cancellation meets a waiting call.
  Canceller canceller([&] { return Context::Clock::now() - from >= 100ms; });
  auto waited = pool->Query(canceller.Ctx(), Sql("SELECT 1"));
  const auto returned = Context::Clock::now();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled)) << waited.error().Text();
  EXPECT_LT(canceller.Took(returned, "pool_waiter_cancel_to_release"), 1s);
  // Also checks that the holder's own transaction was not affected by the waiter that gave up.
  ASSERT_TRUE(holder.Release());
}

TEST_F(PoolTest, ConcurrentCallsShareAtMostMaxConnections) {
  auto pool = NewPool("pool_max_conns=2");
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::set<std::int64_t> pids;
  std::vector<std::string> failures;
  {
    // Declared in a block of its own: the closing brace joins the eight threads, so failures and
    // pids can be read below without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          // The nap of 1 ms keeps the connection busy, so that the 160 calls of eight threads
          // overlap and compete for two connections.
          auto row =
              pool->QueryRow(Guard(), Statement{"pid_after_nap", "SELECT pg_backend_pid() FROM pg_sleep(0.001)"});
          // Taken after the query has returned. Held across it, the lock would let one call run at
          // a time and the limit would not be tested.
          std::lock_guard lock(mu);
          if (!row) {
            failures.push_back(row.error().Text());
          } else {
            pids.insert(row->Get<std::int32_t>(0).value_or(-1));
          }
        }
      });
    }
  }
  EXPECT_THAT(failures, IsEmpty());
  // An upper bound: the pool may open fewer connections than it is allowed, but a third pid would
  // break the limit.
  EXPECT_LE(pids.size(), 2u);
  EXPECT_EQ(pids.count(-1), 0u);
}

// ---- one connection per call, handed on in turn ----

TEST_F(PoolTest, ACallKeepsOneConnectionForAllItsStatementsUntilItEnds) {
  auto pool = NewPool("pool_max_conns=2");
  ASSERT_TRUE(pool);
  {
    CallScope scope;
    // Binds a context to the scope. Calls made with this context share a connection; those made
    // with a plain Guard() stand outside the call.
    const Context call = scope.Bind(Guard());
    const std::int64_t first = BackendPid(*pool, call);
    ASSERT_NE(first, -1);
    // Held between the statements, by this call alone.
    EXPECT_EQ(pool->Stats().in_use, 1);
    // The call keeps the first connection although no statement is running, so this one has to use
    // the second of the two.
    const std::int64_t outside = BackendPid(*pool);
    EXPECT_NE(outside, first);
    Result<std::int64_t> in_tx = pool->InTx(call, [&](Tx& tx) -> Result<std::int64_t> {
      Result<Row> row = tx.QueryRow(call, Sql("SELECT pg_backend_pid()"));
      if (!row) return Fail(row.error());
      // The pool used inside the call's own transaction does not wait for that transaction.
      Result<Row> beside = pool->QueryRow(call, Sql("SELECT pg_backend_pid()"));
      if (!beside) return Fail(beside.error());
      EXPECT_NE(beside->Get<std::int32_t>(0).value_or(-1), first);
      return row->Get<std::int32_t>(0).value_or(-1);
    });
    ASSERT_THAT(in_tx, IsOk());
    EXPECT_EQ(*in_tx, first);
    // A failed statement leaves the connection usable: the call keeps it.
    EXPECT_FALSE(pool->Query(call, Sql("SELECT 1/0")));
    EXPECT_EQ(BackendPid(*pool, call), first);
    // The connection used beside the transaction has gone back, and the call still holds its own.
    EXPECT_EQ(pool->Stats().in_use, 1);
  }
  // Given back when the call ends; a connection the call broke is not kept either.
  EXPECT_EQ(pool->Stats().in_use, 0);
  {
    CallScope scope;
    const Context call = scope.Bind(Guard());
    const std::int64_t pid = BackendPid(*pool, call);
    // The second argument makes the server wait up to 10000 ms for the process to exit. The answer
    // "t" means that the connection is gone before the next statement is sent.
    ASSERT_EQ(db().Scalar("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 10000)"), "t");
    // Closed under the call between its statements: that statement fails, the next one of the
    // call runs on a new connection.
    EXPECT_FALSE(pool->Query(call, Sql("SELECT 1")));
    EXPECT_NE(BackendPid(*pool, call), pid);
  }
  EXPECT_EQ(pool->Stats().in_use, 0);
}

TEST_F(PoolTest, AFreedConnectionGoesToTheOldestWaiter) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  // n is a serial, so it numbers the rows in the order in which the waiters were served.
  ASSERT_THAT(Void(pool->Query(Guard(), Sql("CREATE TABLE turns (n serial PRIMARY KEY, waiter int NOT NULL)"))),
              IsOk());
  ConnectionHolder holder(*pool);
  // Five waiters queue one after another; the third gives up while waiting.
  std::shared_ptr<CancelSource> third;
  // Keeps the 20 s limit of Guard() and adds a way to cancel, so this waiter can be stopped by
  // hand but still cannot hang.
  const Context third_ctx = Guard().WithCancel(&third);
  std::vector<std::future<Result<std::int64_t>>> waiters;
  // The wait at the end of each pass lets waiter w+1 start only after w calls are queued, which
  // makes the order of the queue known. HasFailure() ends that wait once the test has failed.
  for (int w = 1; w <= 5; ++w) {
    const Context ctx = w == 3 ? third_ctx : Guard();
    // ctx and w are copied into the task because they change or end with the pass, while the task
    // is still waiting.
    waiters.push_back(std::async(std::launch::async, [&pool, ctx, w] {
      return pool->Exec(ctx, Statement{"turns_add", "INSERT INTO turns (waiter) VALUES ($1)"}, w);
    }));
    while (pool->Stats().waiting < w && !HasFailure()) std::this_thread::sleep_for(1ms);
  }
  third->Cancel();
  EXPECT_THAT(waiters[2].get(), FailsWith(ErrCanceled));
  // Five were queued and one gave up. It must leave the queue at once, or the freed connection
  // could be handed to a call that no longer exists.
  EXPECT_EQ(pool->Stats().waiting, 4);
  ASSERT_TRUE(holder.Release());
  // Indexes count from 0, so these are the waiters 1, 2, 4 and 5; the result of number 3 has been
  // taken above.
  for (int w : {0, 1, 3, 4}) EXPECT_THAT(waiters[w].get(), IsOk());
  // Waiters 4 and 5 move up without changing places, and 3 inserted nothing.
  EXPECT_EQ(db().Scalar("SELECT string_agg(waiter::text, ',' ORDER BY n) FROM turns"), "1,2,4,5");
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(PoolTest, AClosedConnectionsPlaceGoesToAWaiter) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  const std::int64_t held = BackendPid(*pool);
  // Keeps the one connection busy with a long statement, so that it can be closed while in use.
  std::future<Result<Rows>> sleeper =
      std::async(std::launch::async, [&] { return pool->Query(Guard(), Sql("SELECT pg_sleep(30)")); });
  while (ActiveStatements(held) != "1" && !HasFailure()) std::this_thread::sleep_for(5ms);
  // Queues behind the sleeper. BackendPid reports a failure as -1 and not as an error, which is
  // why -1 is ruled out below.
  std::future<Result<std::int64_t>> waiter =
      std::async(std::launch::async, [&] { return Result<std::int64_t>(BackendPid(*pool)); });
  while (pool->Stats().waiting < 1 && !HasFailure()) std::this_thread::sleep_for(1ms);
  // Closes the connection under the sleeper. No connection is given back in this case; what
  // becomes free is the place for one, and the waiter has to be woken for that too.
  ASSERT_EQ(db().Scalar("SELECT pg_terminate_backend(" + std::to_string(held) + ", 10000)"), "t");
  EXPECT_FALSE(sleeper.get());
  Result<std::int64_t> pid = waiter.get();
  ASSERT_THAT(pid, IsOk());
  // The waiter could not inherit the closed connection, so it has to run on a new one. The pool's
  // limit of one still holds, as the count of open connections confirms.
  EXPECT_NE(*pid, held);
  EXPECT_NE(*pid, -1);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(PoolTest, AConnectionTheServerClosedIsReplaced) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  // Closed while idle: noticed on checkout, the call itself succeeds on a new connection.
  const std::int64_t first = BackendPid(*pool);
  // Waits for the process to exit, so the connection is really closed when the pool is next asked
  // for it.
  ASSERT_EQ(db().Scalar("SELECT pg_terminate_backend(" + std::to_string(first) + ", 10000)"), "t");
  const std::int64_t second = BackendPid(*pool);
  EXPECT_NE(second, -1);
  EXPECT_NE(second, first);

  // Closed in the middle of a statement: that call fails, the next one works.
  std::future<Result<Rows>> sleeper =
      std::async(std::launch::async, [&] { return pool->Query(Guard(), Sql("SELECT pg_sleep(30)")); });
  while (ActiveStatements(second) != "1" && !HasFailure()) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(db().Scalar("SELECT pg_terminate_backend(" + std::to_string(second) + ", 10000)"), "t");
  Result<Rows> cut = sleeper.get();
  ASSERT_FALSE(cut);
  // 57P01 is what the server reports to a session it is told to terminate. The caller sees this
  // code, not just a broken connection.
  EXPECT_EQ(SqlState(cut.error()), "57P01") << cut.error().Text();
  EXPECT_EQ(DependencyOf(cut.error()), Dependency::kDatabase);
  const std::int64_t third = BackendPid(*pool);
  EXPECT_NE(third, -1);
  EXPECT_NE(third, second);

  // The same for a transaction's first statement, which travels with its BEGIN (in pipeline
  // mode libpq reports the lost connection rather than the server's last words).
  std::future<Result<void>> tx = std::async(std::launch::async, [&] {
    return pool->InTx(Guard(), [&](Tx& t) { return Void(t.Query(Guard(), Sql("SELECT pg_sleep(30)"))); });
  });
  while (ActiveStatements(third) != "1" && !HasFailure()) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(db().Scalar("SELECT pg_terminate_backend(" + std::to_string(third) + ", 10000)"), "t");
  // Fails as the lone statement did, but the SQLSTATE is not checked here, since the loss of the
  // connection may be all that is known.
  Result<void> lost = tx.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(DependencyOf(lost.error()), Dependency::kDatabase) << lost.error().Text();
  const std::int64_t fourth = BackendPid(*pool);
  EXPECT_NE(fourth, -1);
  EXPECT_NE(fourth, third);
}

// ---- a primary that is demoted or replaced ----

// A session that turned read-only (as on a primary demoted to a standby) is closed after its
// 25006, whether the write ran alone or in a transaction, and the next call gets a new one.
TEST_F(PoolTest, AConnectionThatTurnedReadOnlyIsClosed) {
  auto pool = NewPool("pool_max_conns=1");
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE moves (id int)")), IsOk());
  constexpr Statement kInsert{"moves_insert", "INSERT INTO moves VALUES (1)"};
  // write is run twice per case: first on the read-only session, where it must fail, then on the
  // new connection, where the same write must succeed.
  struct Case {
    std::string name;
    std::function<Result<void>()> write;
  };
  const Case cases[] = {
      {"a statement", [&] { return Void(pool->Exec(Guard(), kInsert)); }},
      {"a transaction", [&] { return pool->InTx(Guard(), [&](Tx& tx) { return Void(tx.Exec(Guard(), kInsert)); }); }},
      {"a transaction's last statement",
       [&] { return pool->InTx(Guard(), [&](Tx& tx) { return Void(tx.QueryLast(Guard(), kInsert)); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for the session, so it applies to this one connection and to the transactions it starts
    // from now on. A new connection begins with the default of the database and can write.
    ASSERT_THAT(pool->Exec(Guard(), Sql("SET default_transaction_read_only = on")), IsOk());
    const std::int64_t demoted = BackendPid(*pool);
    Result<void> refused = c.write();
    ASSERT_FALSE(refused);
    // 25006 is the server's code for a write in a read-only transaction. The session itself is
    // still alive, so without a rule for this code the pool would keep it and fail on it again and
    // again.
    EXPECT_EQ(SqlState(refused.error()), "25006") << refused.error().Text();
    EXPECT_EQ(DependencyOf(refused.error()), Dependency::kDatabase);
    // A different pid shows that the session was closed, not merely reset.
    EXPECT_NE(BackendPid(*pool), demoted);
    EXPECT_THAT(c.write(), IsOk());
    EXPECT_EQ(pool->Stats().open, 1);
  }
  // Each of the three cases adds one row, with its second write; the refused writes left none.
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM moves"), "3");
}

// As after a failover: libpq skips the hosts of a multi-host string that are read-only
// (target_session_attrs), a pool with none writable fails at once, and it writes again as soon
// as one is, without a restart. Here one server stands for both hosts, and the database's
// default makes it read-only; the first host is a folder where no server listens.
TEST_F(PoolTest, AMultiHostPoolFindsTheWritableServer) {
  const char* host = std::getenv("QUILLMOOR_TEST_PG_HOST");
  ASSERT_NE(host, nullptr);
  // The hosts are tried in the order given, so the first one fails on each new connection before
  // the real one is reached. read-write makes libpq ask for a session that can write.
  auto pool = NewPool(std::string("host=/nonexistent,") + host + " target_session_attrs=read-write connect_timeout=5");
  ASSERT_TRUE(pool);
  ASSERT_THAT(pool->Exec(Guard(), Sql("CREATE TABLE moves (id int)")), IsOk());
  const std::string name = db().Name();
  // The default of a database applies to sessions that start later. Those already open keep what
  // they have, which is why they are ended next.
  db().Scalar("ALTER DATABASE \"" + name + "\" SET default_transaction_read_only = on");
  // The connections open so far are writable sessions; a fresh one is not.
  ASSERT_EQ(db().Scalar("SELECT count(pg_terminate_backend(pid, 10000)) >= 0 FROM pg_stat_activity WHERE datname = '" +
                        name + "' AND pid <> pg_backend_pid()"),
            "t");
  // The pool has to connect anew and finds no host that accepts writes. The refusal comes from
  // connecting, so the INSERT does not run.
  auto refused = pool->Exec(Guard(), Sql("INSERT INTO moves VALUES (1)"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(DependencyOf(refused.error()), Dependency::kDatabase);
  EXPECT_THAT(refused.error().Text(), HasSubstr("read-only")) << refused.error().Text();
  // An explicit READ WRITE overrides the read-only default for this one transaction, so the
  // setting can be removed even from a session that started under it.
  db().Scalar("BEGIN READ WRITE; ALTER DATABASE \"" + name + "\" RESET default_transaction_read_only; COMMIT");
  // The same pool object recovers: its earlier failure to connect is not remembered.
  EXPECT_THAT(pool->Exec(Guard(), Sql("INSERT INTO moves VALUES (1)")), IsOk());
  // One row, from the insert after the recovery; the refused one stored nothing.
  EXPECT_EQ(db().Scalar("SELECT count(*) FROM moves"), "1");
}

}  // namespace
}  // namespace quillmoor::pg
