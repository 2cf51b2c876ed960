// Inside the pg module: one libpq connection and the statement loop over it. Not for stores.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/conn_string.h"
#include "internal/platform/pg/pg.h"

namespace quillmoor::pg::internal {

struct ResultDeleter {
  void operator()(const pg_result* r) const { PQclear(const_cast<PGresult*>(r)); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  PGconn* pg = nullptr;
  // An eventfd that a cancelled context writes to, polled beside the socket so that a waiting
  // statement wakes at once; made on the first wait under a cancellable context.
  int wake_fd = -1;
  // Statements prepared on this connection: name -> SQL; looked up by the statement's view.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> prepared;
  Context::Clock::time_point created{};
  Context::Clock::time_point idle_since{};
  // Set when the connection's state is not known (cancelled, I/O failure, protocol surprise);
  // such a connection is never used again.
  bool broken = false;
};

// Opens a connection with libpq's non-blocking connect, under ctx (and connect_timeout).
Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnConfig& cfg);

// True unless the server closed the idle connection (for example on restart).
bool Alive(Conn& conn);

// True when the connection may go back to the pool.
bool Reusable(const Conn& conn);

// Runs one statement (prepared on first use when it has a name) and reads its whole result.
// begin: a BEGIN goes first, in the same round trip (a transaction's first statement);
// commit: a COMMIT follows it, in the same round trip (a transaction's last statement), and its
// failure (or a ROLLBACK answer) is the call's.
Result<Rows> Execute(const Context& ctx, Conn& conn, const Statement& st, std::span<const Param> params,
                     bool begin = false, bool commit = false);

// Runs SQL text of one or more statements through the simple protocol (BEGIN, COMMIT,
// migration files). Returns the command tag of the last statement.
Result<std::string> ExecScript(const Context& ctx, Conn& conn, std::string_view sql);

// The Error for a failed result: the server's text and SQLSTATE, or libpq's own message.
Error ResultError(const PGresult* result, Conn& conn);

struct Access {
  static Rows MakeRows(ResultPtr result) {
    return Rows(std::shared_ptr<const pg_result>(result.release(), ResultDeleter()));
  }
  static const std::string& Text(const Param& p) { return p.text_; }
  static bool Null(const Param& p) { return p.null_; }
  static const std::string& Invalid(const Param& p) { return p.error_; }
  static Conn& TxConn(Tx& tx) { return *tx.conn_; }
};

}  // namespace quillmoor::pg::internal
