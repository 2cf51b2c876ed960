// PostgreSQL for the stores: one connection pool per process over libpq, statements declared
// as named constants in the .cpp of the store that runs them, each row's columns listed once.
//
//   constexpr pg::SqlText kUserColumns = "id, username, roles, created_at";
//   constexpr pg::Statement kGetUserByID{
//       "users_get_by_id", pg::Joined<"SELECT " + kUserColumns + " FROM users WHERE id = $1">};
//   // The columns of kUserColumns, in order; roles arrive as JSON text.
//   auto Columns(User& u, std::string& roles) { return std::tie(u.ID, u.Username, roles, u.CreatedAt); }
//
//   Result<pg::Row> row = pool.QueryRow(ctx, kGetUserByID, id);
//   if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrUserNotFound : row.error());
//   User u;
//   std::string roles_json;
//   if (auto s = row->Scan(Columns(u, roles_json)); !s) return Fail(s.error());
//
// The road of one call:
//   Query/QueryRow/Exec(ctx, statement, args...)
//     -> checkout: the connection the call already holds, when ctx is bound to a CallScope
//        (internal/platform/call_scope.h; the servers bind every call's): the call's first
//        statement leases one, its later statements and transactions run on it, and it goes
//        back when the call ends (a second statement at the same time, or the pool used inside
//        the call's own transaction, takes another); else an idle connection (checked for a
//        server-side close), or a new one while fewer than pool_max_conns are open, or a place
//        in the queue of waiters: a freed connection goes straight to the oldest, a closed
//        one's place too, one waiter woken per connection; the wait ends at once with the
//        context's error when ctx is cancelled or its deadline passes
//     -> on this connection's first use of the statement: Parse, sent in the same round trip
//        as the statement's first run (libpq's pipeline mode); in a transaction the BEGIN goes
//        with its first statement the same way
//     -> Bind/Execute through libpq's asynchronous API, waiting on the socket under ctx (the
//        wait wakes at once on cancellation, signalled through an eventfd polled beside the
//        socket, and at the deadline, the timeout of the poll); when ctx ends first the
//        statement is cancelled on the server (PQcancel), the connection is drained and
//        closed, and the call returns ErrCanceled / ErrDeadlineExceeded
//     -> the result is read whole (binary format) into Rows, which own it and free it
//     -> the connection goes back (to the call that holds it, or to the pool) only when it is
//        known to be idle; otherwise (broken, cancelled, left inside a transaction) it is
//        closed and replaced later.
//
// Parameters are positional ($1, $2, ...) and passed as C++ values (see Param): null
// (std::nullopt or an empty std::optional), bool, integers, double, text, Jsonb, Bytea,
// points in time, and int64/int32/text vectors for arrays (`id = ANY($1)`, role lists). They
// are sent as text and the server gives each its type from the statement, so an int64 works
// for an integer column and a text for a jsonb column; write a cast ($1::jsonb, $1::bigint[])
// where the statement alone does not tell the type (for example `$1 IS NULL`).
//
// Columns are read by position with Row::Get<T>(col), Row::Scan(out...) or Row::Scan of a
// std::tie of the outputs (a record's column helper; std::tuple_cat adds columns), T one of: bool,
// int32_t, int64_t, double, std::string (text, varchar, json, jsonb as its JSON text, bytea as
// raw bytes; std::string_view for the same without a copy, valid while the row lives), Timestamp or
// std::chrono::system_clock::time_point (timestamptz; timestamp is read as UTC), std::vector<std::string>,
// std::vector<int64_t>, std::vector<int32_t>, and std::optional of any of these for nullable columns. A NULL read into
// a non-optional value, or a column type that does not fit, is an error, never a silent default.
//
// Errors: a server error is an Error whose text is the server's, as
//   ERROR: duplicate key value violates unique constraint "users_email_key" (SQLSTATE 23505)
// SqlState(err) gives its SQLSTATE (also through Wrap); Is(err, ErrUniqueViolation) holds for
// 23505 and Is(err, ErrForeignKeyViolation) for 23503. QueryRow on no rows gives ErrNoRows.
// Connection failures give texts beginning with "failed to connect: ". Nothing is thrown.
//
// Thread safety: Pool is safe for use from any number of threads; no lock is held during I/O.
// A Tx belongs to the one thread running the InTx callback. The pool must outlive every call.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

struct pg_result;  // libpq's PGresult

namespace quillmoor::pg {

namespace internal {
struct Access;
struct Conn;
struct PoolState;
}  // namespace internal

// QueryRow found no row.
inline const Error ErrNoRows = Error::New("no rows in result set");
// SQLSTATE 23505; server errors with that code are this error under the server's text.
inline const Error ErrUniqueViolation = Error::New("unique violation (SQLSTATE 23505)").WithSqlState("23505");
// SQLSTATE 23503, the same way.
inline const Error ErrForeignKeyViolation = Error::New("foreign key violation (SQLSTATE 23503)").WithSqlState("23503");
// COMMIT of a transaction that had already failed (an error inside it was not returned).
inline const Error ErrTxCommitRollback = Error::New("commit unexpectedly resulted in rollback");

// The SQLSTATE of the server error err is or wraps; empty when it is no server error. Server
// errors carry their SQLSTATE on the Error itself (Error::WithSqlState).
using quillmoor::SqlState;

// Microsecond points in time, the precision of timestamptz.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A statement: a name under which it is prepared once per connection, and its SQL with $n
// parameters. Names must be unique per distinct SQL (the pool refuses a second SQL under a
// name). An empty name sends the statement unprepared (one-off statements).
struct Statement {
  std::string_view name;
  std::string_view sql;
};
// An unnamed, unprepared statement.
constexpr Statement Sql(std::string_view sql) { return Statement{{}, sql}; }

// Statement text joined at compile time, so that a select list shared by a store's statements
// is written once: Joined<"SELECT " + kColumns + " FROM t WHERE id = $1"> is the joined text,
// kept for the life of the program as a Statement's sql needs.
template <std::size_t N>
struct SqlText {
  constexpr SqlText() = default;
  constexpr SqlText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr operator std::string_view() const { return {text, N - 1}; }
  char text[N]{};  // NUL-terminated; public, so that the text can be a template argument
};
template <std::size_t A, std::size_t B>
constexpr SqlText<A + B - 1> operator+(const SqlText<A>& a, const SqlText<B>& b) {
  SqlText<A + B - 1> out;
  std::copy_n(a.text, A - 1, out.text);
  std::copy_n(b.text, B, out.text + A - 1);
  return out;
}
template <std::size_t A, std::size_t B>
constexpr SqlText<A + B - 1> operator+(const SqlText<A>& a, const char (&b)[B]) {
  return a + SqlText<B>(b);
}
template <std::size_t A, std::size_t B>
constexpr SqlText<A + B - 1> operator+(const char (&a)[A], const SqlText<B>& b) {
  return SqlText<A>(a) + b;
}
template <SqlText S>
inline constexpr std::string_view Joined = S;

// Wrappers that say how a text is meant.
struct Jsonb {
  std::string_view json;
};
struct Bytea {
  std::string_view bytes;
};

// One statement parameter, built implicitly from the values listed in the header comment.
class Param {
 public:
  Param(std::nullopt_t) : null_(true) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) {
        error_ = "unsigned value does not fit a signed 64-bit integer";
        return;
      }
    }
    SetInt(static_cast<std::int64_t>(v));
  }
  Param(double v);
  Param(const char* v);
  Param(std::string_view v);
  Param(const std::string& v) : Param(std::string_view(v)) {}
  Param(Jsonb v) : Param(v.json) {}
  Param(Bytea v);
  Param(Timestamp v);
  template <typename Dur>
  Param(std::chrono::sys_time<Dur> v) : Param(std::chrono::floor<std::chrono::microseconds>(v)) {}
  Param(const std::vector<std::int64_t>& v);
  Param(const std::vector<std::int32_t>& v);
  Param(const std::vector<std::string>& v);
  template <typename T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(std::nullopt)) {}
  // Any other pointer is a mistake (it would otherwise turn into a bool).
  Param(const void*) = delete;

 private:
  friend struct internal::Access;
  void SetInt(std::int64_t v);

  std::string text_;
  bool null_ = false;
  std::string error_;  // set when the value cannot be sent; the call then fails before sending
};

// One row of a result. Cheap to copy; keeps the result alive.
class Row {
 public:
  int Columns() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const;

  template <typename T>
  Result<T> Get(int col) const {
    T v{};
    if (auto r = Read(col, v); !r) return Fail(r.error());
    return v;
  }

  // Reads columns 0..n-1 into out...; the count must match the result's columns.
  template <typename... T>
  Result<void> Scan(T&... out) const {
    if (auto r = CheckScanCount(static_cast<int>(sizeof...(T))); !r) return r;
    return ScanAt(0, std::tie(out...));
  }

  // The same, for the references of a tuple: row.Scan(std::tie(a, b)) or row.Scan(Columns(record)).
  template <typename... T>
  Result<void> Scan(std::tuple<T&...> out) const {
    return std::apply([this](T&... o) { return Scan(o...); }, out);
  }
  // Reads the columns from first on into out, in order: a part of a row whose parts are read
  // apart (one that may be all null, say).
  template <typename... T>
  Result<void> ScanAt(int first, std::tuple<T&...> out) const {
    return std::apply(
        [this, first](T&... o) {
          Result<void> r;
          int col = first;
          (void)((r = Read(col++, o), r.has_value()) && ...);
          return r;
        },
        out);
  }

  Result<void> Read(int col, bool& out) const;
  Result<void> Read(int col, std::int32_t& out) const;
  Result<void> Read(int col, std::int64_t& out) const;
  Result<void> Read(int col, double& out) const;
  Result<void> Read(int col, std::string& out) const;
  // The same text without a copy; valid while this row or its result lives.
  Result<void> Read(int col, std::string_view& out) const;
  Result<void> Read(int col, Timestamp& out) const;
  Result<void> Read(int col, std::chrono::system_clock::time_point& out) const;
  Result<void> Read(int col, std::vector<std::string>& out) const;
  Result<void> Read(int col, std::vector<std::int64_t>& out) const;
  Result<void> Read(int col, std::vector<std::int32_t>& out) const;
  template <typename T>
  Result<void> Read(int col, std::optional<T>& out) const {
    if (auto r = CheckColumn(col); !r) return r;
    if (IsNull(col)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto r = Read(col, v); !r) return r;
    out = std::move(v);
    return {};
  }

 private:
  friend class Rows;
  Row(std::shared_ptr<const pg_result> result, int row) : result_(std::move(result)), row_(row) {}
  Result<void> CheckColumn(int col) const;
  Result<void> CheckScanCount(int n) const;

  std::shared_ptr<const pg_result> result_;
  int row_ = 0;
};

// Every row of one statement, read whole. Move or copy freely; the result is freed with the
// last Rows or Row that refers to it.
class Rows {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Row operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    const Rows* rows_;
    std::size_t i_;
  };

  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }
  Row operator[](std::size_t i) const { return Row(result_, static_cast<int>(i)); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, Size()); }
  // Rows the statement reports as affected (inserted, updated, deleted, or selected).
  std::int64_t Affected() const;

 private:
  friend struct internal::Access;
  explicit Rows(std::shared_ptr<const pg_result> result) : result_(std::move(result)) {}
  std::shared_ptr<const pg_result> result_;
};

// Every row of rows read into a new T through columns(T&), a record's column helper:
//   Result<std::vector<Team>> teams = pg::ScanAll<Team>(*rows, Columns);
template <typename T, typename ColumnsOf>
Result<std::vector<T>> ScanAll(const Rows& rows, ColumnsOf&& columns) {
  std::vector<T> out;
  out.reserve(rows.Size());
  for (const Row& row : rows) {
    if (auto r = row.Scan(columns(out.emplace_back())); !r) return Fail(r.error());
  }
  return out;
}

// What the pool and a transaction have in common: running statements.
class Executor {
 public:
  template <typename... Args>
  Result<Rows> Query(const Context& ctx, const Statement& st, const Args&... args) {
    const std::array<Param, sizeof...(Args)> params{Param(args)...};
    return Run(ctx, st, params);
  }
  // The first row, or ErrNoRows.
  template <typename... Args>
  Result<Row> QueryRow(const Context& ctx, const Statement& st, const Args&... args) {
    Result<Rows> rows = Query(ctx, st, args...);
    if (!rows) return Fail(rows.error());
    if (rows->Empty()) return Fail(ErrNoRows);
    return (*rows)[0];
  }
  // The number of affected rows.
  template <typename... Args>
  Result<std::int64_t> Exec(const Context& ctx, const Statement& st, const Args&... args) {
    Result<Rows> rows = Query(ctx, st, args...);
    if (!rows) return Fail(rows.error());
    return rows->Affected();
  }
  // The last statement of a unit of work. In a transaction, its COMMIT goes in the same round
  // trip, so that the locks the statement takes are held for the commit only; the transaction
  // is then over (a later statement fails) and InTx commits nothing more. On the pool it is a
  // statement like any other.
  template <typename... Args>
  Result<Rows> QueryLast(const Context& ctx, const Statement& st, const Args&... args) {
    const std::array<Param, sizeof...(Args)> params{Param(args)...};
    return RunLast(ctx, st, params);
  }

 protected:
  Executor() = default;
  virtual ~Executor() = default;
  virtual Result<Rows> Run(const Context& ctx, const Statement& st, std::span<const Param> params) = 0;
  virtual Result<Rows> RunLast(const Context& ctx, const Statement& st, std::span<const Param> params) {
    return Run(ctx, st, params);
  }
};

// A transaction in progress, handed to the InTx callback. Its statements run on the one
// connection of the transaction; take row locks with SELECT ... FOR UPDATE through it.
class Tx final : public Executor {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

 private:
  friend class Pool;
  friend struct internal::Access;
  explicit Tx(internal::Conn* conn) : conn_(conn) {}
  Result<Rows> Run(const Context& ctx, const Statement& st, std::span<const Param> params) override;
  Result<Rows> RunLast(const Context& ctx, const Statement& st, std::span<const Param> params) override;
  internal::Conn* conn_;
  bool begun_ = false;      // BEGIN was sent: it travels with the first statement
  bool ended_ = false;      // COMMIT was sent with a last statement
  bool committed_ = false;  // and the server committed
};

class Pool final : public Executor {
 public:
  // Validates the connection string (see conn_string.h for the pool options); connects
  // nothing. A rejected string gives an error saying why.
  static Result<std::unique_ptr<Pool>> Create(std::string_view conninfo);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn(tx) between BEGIN and COMMIT on one connection and returns what fn returned. An
  // error from fn (or from any step) rolls the transaction back and is returned as it is; if
  // fn throws, the connection is closed, which rolls back on the server. fn returns Result<T>.
  // BEGIN is sent with fn's first statement, in one round trip; when fn runs no statement,
  // nothing is sent.
  template <typename F>
  std::invoke_result_t<F&, Tx&> InTx(const Context& ctx, F&& fn);

  int MaxConns() const;

  struct ConnStats {
    int open = 0;     // connections open or being opened
    int in_use = 0;   // of those, checked out by a call (or being opened for one)
    int waiting = 0;  // calls waiting for a connection
  };
  // A snapshot, for monitoring.
  ConnStats Stats() const;

 private:
  using TxBody = Result<void> (*)(void* fn, Tx& tx);
  explicit Pool(std::unique_ptr<internal::PoolState> state);
  Result<Rows> Run(const Context& ctx, const Statement& st, std::span<const Param> params) override;
  Result<void> RunTx(const Context& ctx, TxBody body, void* fn);

  std::unique_ptr<internal::PoolState> state_;
};

template <typename F>
std::invoke_result_t<F&, Tx&> Pool::InTx(const Context& ctx, F&& fn) {
  using R = std::invoke_result_t<F&, Tx&>;
  using T = typename R::value_type;
  using Fn = std::remove_reference_t<F>;
  static_assert(std::is_same_v<R, Result<T>>, "the InTx callback returns Result<T>");
  void* f = const_cast<void*>(static_cast<const void*>(std::addressof(fn)));
  if constexpr (std::is_void_v<T>) {
    return RunTx(
        ctx, [](void* p, Tx& tx) -> Result<void> { return (*static_cast<Fn*>(p))(tx); }, f);
  } else {
    struct Call {
      Fn* fn;
      std::optional<T> value;
    } call{static_cast<Fn*>(f), std::nullopt};
    Result<void> done = RunTx(
        ctx,
        [](void* c, Tx& tx) -> Result<void> {
          auto* call = static_cast<Call*>(c);
          R r = (*call->fn)(tx);
          if (!r) return Fail(r.error());
          call->value.emplace(std::move(*r));
          return {};
        },
        &call);
    if (!done) return Fail(done.error());
    return std::move(*call.value);
  }
}

}  // namespace quillmoor::pg
