#include "internal/platform/pg/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quillmoor::pg::internal {
namespace {

using Clock = Context::Clock;

// Only when no eventfd can be made: then a wait looks at its context this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(25);
// How long a cancelled statement may take to come back before its connection is dropped anyway.
constexpr auto kDrainGrace = std::chrono::seconds(2);
// The connect limit when the connection string sets no connect_timeout: without one, a server
// that accepts the connection and never answers would hold the caller for ever.
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);

std::string Flatten(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A failure of the database itself (the connection, the server), as against an answer about the
// data such as a constraint that held.
Error DbFailure(std::string text) { return Error::New(std::move(text)).FailedOn(Dependency::kDatabase); }

Error ConnError(Conn& conn, std::string_view what) {
  conn.broken = true;
  std::string msg = Flatten(PQerrorMessage(conn.pg));
  if (msg.empty()) msg = "connection lost";
  return DbFailure(std::string(what) + msg);
}

// The connection's wake eventfd, made on first use; -1 when none can be made.
int WakeFd(Conn& conn) {
  if (conn.wake_fd < 0) conn.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return conn.wake_fd;
}

// While it lives, a cancellation of ctx writes to conn's wake eventfd. Nothing is registered
// for a context that cannot be cancelled.
CancelRegistration WakeOnCancel(const Context& ctx, Conn& conn) {
  if (!ctx.Cancellable()) return {};
  int fd = WakeFd(conn);
  if (fd < 0) return {};
  return ctx.OnCancel([fd] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

// Waits until the socket is ready for what is asked, or ctx ends (its error is returned). A
// cancellation arrives through wake_fd (see WakeOnCancel); the deadline is the poll's timeout.
Result<void> WaitSocket(const Context& ctx, int fd, bool read, bool write, int wake_fd) {
  const bool slices = wake_fd < 0 && ctx.Cancellable();
  while (true) {
    if (auto live = ctx.Err(); !live) return live;
    int timeout = slices ? static_cast<int>(kCancelCheck.count()) : -1;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      left = std::clamp<decltype(left)>(left, 0, INT_MAX);
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    pollfd p[2] = {{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return Fail(DbFailure("poll: " + std::string(std::strerror(errno))));
    if (n > 0 && wake_fd >= 0 && (p[1].revents & POLLIN) != 0) {
      // Reset the eventfd; the context is looked at again above (a late wake of an earlier
      // statement finds it live and waits on).
      std::uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof count);
      continue;
    }
    if (n > 0) return {};
  }
}

// Reads every result of the command in flight; keeps the first error, else the last result.
// A ctx that ends first cancels the command on the server.
Result<ResultPtr> Await(const Context& ctx, Conn& conn);

// Reads every result of the command in flight (of a pipeline: up to its Sync, then leaves
// pipeline mode) within grace; false when that failed.
bool Drain(Conn& conn, const Context& grace) {
  const bool pipeline = PQpipelineStatus(conn.pg) != PQ_PIPELINE_OFF;
  bool ended = false;  // the last result was a command's end
  while (true) {
    int flushed = 0;
    while ((flushed = PQflush(conn.pg)) != 0 || PQisBusy(conn.pg)) {
      if (flushed < 0) return false;
      if (!WaitSocket(grace, PQsocket(conn.pg), true, flushed == 1, -1)) return false;
      if (!PQconsumeInput(conn.pg)) return false;
    }
    PGresult* r = PQgetResult(conn.pg);
    if (r == nullptr) {
      // In a pipeline each command ends with one null; two in a row: nothing is left to read.
      if (!pipeline || ended) return !pipeline;
      ended = true;
      continue;
    }
    ended = false;
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_PIPELINE_SYNC) return PQexitPipelineMode(conn.pg) == 1;
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return false;
  }
}

// Sends a cancel request, reads what the server still sends, and marks the connection broken:
// a cancel request may land on a later statement, so the connection is not used again. A
// transaction left open is rolled back first, so that its locks go when the call returns, not
// when the server notices the closed connection.
Error CancelAndDrain(Conn& conn, Error why) {
  conn.broken = true;
  if (PGcancel* cancel = PQgetCancel(conn.pg)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  Context grace = Context().WithTimeout(kDrainGrace);
  if (!Drain(conn, grace)) return why;
  PGTransactionStatusType tx = PQtransactionStatus(conn.pg);
  if ((tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) && PQsendQuery(conn.pg, "ROLLBACK") == 1) {
    (void)Drain(conn, grace);
  }
  return why;
}

// The connection failed mid-command. What the server said before it closed (a FATAL error
// such as "terminating connection due to administrator command") may still be buffered.
Result<ResultPtr> Lost(Conn& conn, ResultPtr first_error, std::string_view what) {
  Error lost = ConnError(conn, what);
  for (int i = 0; i < 8 && !first_error && !PQisBusy(conn.pg); ++i) {
    ResultPtr r(PQgetResult(conn.pg));
    if (!r) break;
    if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR && PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) != nullptr) {
      first_error = std::move(r);
    }
  }
  if (first_error) return first_error;
  return Fail(lost);
}

// Waits until the next result can be read without blocking and returns it: null at the end of
// a command's results. When the wait fails instead, lost is set and the answer is the
// command's outcome: Lost's for a write or read failure, the context's error when ctx ended
// first (the command is then cancelled).
Result<ResultPtr> Next(const Context& ctx, Conn& conn, int wake_fd, ResultPtr& first_error, bool& lost) {
  int flushed = 0;
  lost = true;
  while ((flushed = PQflush(conn.pg)) != 0 || PQisBusy(conn.pg)) {
    if (flushed < 0) return Lost(conn, std::move(first_error), "conn write: ");
    if (auto ready = WaitSocket(ctx, PQsocket(conn.pg), true, flushed == 1, wake_fd); !ready) {
      return Fail(CancelAndDrain(conn, ready.error()));
    }
    if (!PQconsumeInput(conn.pg)) return Lost(conn, std::move(first_error), "conn read: ");
  }
  lost = false;
  return ResultPtr(PQgetResult(conn.pg));
}

// Reads every result of one command (in pipeline mode: of the next command in the pipeline).
Result<ResultPtr> AwaitCommand(const Context& ctx, Conn& conn, int wake_fd) {
  ResultPtr first_error;
  ResultPtr last;
  while (true) {
    bool lost = false;
    Result<ResultPtr> next = Next(ctx, conn, wake_fd, first_error, lost);
    if (lost) return next;
    ResultPtr r = std::move(*next);
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        conn.broken = true;
        return Fail("COPY is not supported on pooled connections");
      case PGRES_PIPELINE_SYNC:
        conn.broken = true;
        return Fail("pipeline ended before its last command");
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
        if (!first_error) first_error = std::move(r);
        break;
      default:
        if (!first_error) last = std::move(r);
    }
  }
  if (first_error) return first_error;
  if (!last) {
    conn.broken = true;
    return Fail(DbFailure("no result from the server"));
  }
  return last;
}

Result<ResultPtr> Await(const Context& ctx, Conn& conn) {
  CancelRegistration wake = WakeOnCancel(ctx, conn);
  return AwaitCommand(ctx, conn, ctx.Cancellable() ? conn.wake_fd : -1);
}

void IgnoreNotice(void*, const char*) {}

bool ValidSqlState(std::string_view code) {
  return code.size() == 5 &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// The SQLSTATEs that stores tell apart by identity; every other code is an error of its own.
const Error* NamedSqlStateError(std::string_view code) {
  static const std::pair<std::string_view, const Error*> kNamed[] = {
      {"23505", &ErrUniqueViolation},
      {"23503", &ErrForeignKeyViolation},
  };
  for (const auto& [named_code, err] : kNamed) {
    if (named_code == code) return err;
  }
  return nullptr;
}

// Codes after which the session is of no more use: the server is read-only (a primary demoted
// to a standby, or one not yet promoted), or it ends the session or refuses new work (a lost
// link shows as CONNECTION_BAD instead; class 08 from the server, such as a bind message with
// too few parameters, leaves the session usable). Such a connection is closed, so the next
// call gets a fresh one from libpq, whose target_session_attrs finds the new primary.
bool SessionDone(std::string_view code) {
  return code == "25006" || code == "57P01" || code == "57P02" || code == "57P03";
}

}  // namespace

Conn::~Conn() {
  if (pg != nullptr) PQfinish(pg);
  if (wake_fd >= 0) ::close(wake_fd);
}

Error ResultError(const PGresult* result, Conn& conn) {
  if (PQstatus(conn.pg) == CONNECTION_BAD) conn.broken = true;
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (code == nullptr || message == nullptr || !ValidSqlState(code)) {
    // libpq's own failure (the server went away mid-statement and the like).
    std::string text = Flatten(PQresultErrorMessage(result));
    if (text.empty()) text = Flatten(PQerrorMessage(conn.pg));
    return DbFailure(text.empty() ? std::string("statement failed") : text);
  }
  if (SessionDone(code)) conn.broken = true;
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  std::string text = severity != nullptr ? severity : "ERROR";
  text += ": ";
  text += message;
  text += " (SQLSTATE ";
  text += code;
  text += ')';
  const Error* named = NamedSqlStateError(code);
  Error err = (named != nullptr ? named->WithText(std::move(text)) : Error::New(std::move(text))).WithSqlState(code);
  // Class 23 is a constraint that held: an answer about the data that the stores turn into
  // their own errors. Any other class is the server failing the statement.
  return std::string_view(code).starts_with("23") ? err : err.FailedOn(Dependency::kDatabase);
}

Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnConfig& cfg) {
  if (auto live = ctx.Err(); !live) return Fail(live.error());
  std::vector<const char*> keys;
  std::vector<const char*> values;
  std::chrono::seconds connect_timeout = kDefaultConnectTimeout;  // zero: no limit
  for (const auto& [k, v] : cfg.params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    if (k == "connect_timeout") {
      int secs = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      // libpq treats 1 as 2 seconds and anything below 1 as no limit.
      bool limit = ec == std::errc() && ptr == v.data() + v.size() && secs > 0;
      connect_timeout = std::chrono::seconds(limit ? std::max(secs, 2) : 0);
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  auto conn = std::make_unique<Conn>();
  conn->pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (conn->pg == nullptr) return Fail(DbFailure("failed to connect: out of memory"));
  if (PQstatus(conn->pg) == CONNECTION_BAD) return Fail(ConnError(*conn, "failed to connect: "));
  PQsetNoticeProcessor(conn->pg, IgnoreNotice, nullptr);

  Context wait = connect_timeout.count() > 0 ? ctx.WithTimeout(connect_timeout) : ctx;
  CancelRegistration wake = WakeOnCancel(ctx, *conn);
  const int wake_fd = ctx.Cancellable() ? conn->wake_fd : -1;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(ConnError(*conn, "failed to connect: "));
    if (auto ready =
            WaitSocket(wait, PQsocket(conn->pg), st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, wake_fd);
        !ready) {
      if (!ctx.Err()) return Fail(ready.error());
      return Fail(DbFailure("failed to connect: timeout expired"));
    }
    st = PQconnectPoll(conn->pg);
  }
  if (PQsetnonblocking(conn->pg, 1) != 0) return Fail(ConnError(*conn, "failed to connect: "));
  conn->created = Clock::now();
  return conn;
}

bool Alive(Conn& conn) {
  if (conn.broken || PQstatus(conn.pg) != CONNECTION_OK) return false;
  // An idle connection has nothing to read unless the server is closing it (or sent a notice).
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(conn.pg), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (!PQconsumeInput(conn.pg) || PQstatus(conn.pg) != CONNECTION_OK) return false;
  }
  return PQstatus(conn.pg) == CONNECTION_OK && !PQisBusy(conn.pg);
}

bool Reusable(const Conn& conn) {
  return !conn.broken && PQstatus(conn.pg) == CONNECTION_OK && PQtransactionStatus(conn.pg) == PQTRANS_IDLE;
}

namespace {

// The results of a pipeline's commands, in order, then its Sync read and pipeline mode left.
// A command's result is its first error when it failed (later ones are then aborted).
template <std::size_t N>
Result<std::array<ResultPtr, N>> AwaitPipeline(const Context& ctx, Conn& conn, std::size_t commands) {
  CancelRegistration wake = WakeOnCancel(ctx, conn);
  const int wake_fd = ctx.Cancellable() ? conn.wake_fd : -1;
  std::array<ResultPtr, N> out;
  for (std::size_t i = 0; i < commands; ++i) {
    Result<ResultPtr> r = AwaitCommand(ctx, conn, wake_fd);
    if (!r) return Fail(r.error());
    // The connection went away: what the server said last is the answer.
    if (conn.broken) return Fail(ResultError(r->get(), conn));
    out[i] = std::move(*r);
  }
  ResultPtr none;
  bool lost = false;
  Result<ResultPtr> sync = Next(ctx, conn, wake_fd, none, lost);
  if (!sync) return Fail(sync.error());
  if (lost || !*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn.pg) != 1) {
    conn.broken = true;
    return Fail(DbFailure("the pipeline ended out of step with the server"));
  }
  return out;
}

bool Succeeded(const PGresult* r) {
  switch (PQresultStatus(r)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Rows> Execute(const Context& ctx, Conn& conn, const Statement& st, std::span<const Param> params, bool begin,
                     bool commit) {
  if (conn.broken) return Fail(DbFailure("conn closed"));
  if (auto live = ctx.Err(); !live) return Fail(live.error());
  // Parameter pointers on the stack for the usual handful of parameters.
  constexpr std::size_t kInline = 16;
  std::array<const char*, kInline> inline_values{};
  std::vector<const char*> many;
  const char** values = inline_values.data();
  if (params.size() > kInline) {
    many.resize(params.size());
    values = many.data();
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (!Access::Invalid(p).empty()) {
      return Fail("parameter $" + std::to_string(i + 1) + ": " + Access::Invalid(p));
    }
    values[i] = Access::Null(p) ? nullptr : Access::Text(p).c_str();
  }
  const int n = static_cast<int>(params.size());
  if (st.sql.find('\0') != std::string_view::npos) return Fail("statement SQL contains a NUL byte");

  // A named statement new to this connection is prepared in the same round trip as its first
  // run, and a transaction's BEGIN travels with its first statement: both through one pipeline.
  const char* prepared_name = nullptr;
  bool prepare = false;
  if (!st.name.empty()) {
    auto it = conn.prepared.find(st.name);
    if (it == conn.prepared.end()) {
      prepare = true;
    } else if (it->second != st.sql) {
      return Fail("statement name \"" + std::string(st.name) + "\" is already prepared with other SQL");
    } else {
      prepared_name = it->first.c_str();
    }
  }
  const bool pipeline = begin || prepare || commit;
  if (pipeline && PQenterPipelineMode(conn.pg) != 1) return Fail(ConnError(conn, "conn write: "));
  std::size_t commands = 0;
  if (begin) {
    if (!PQsendQueryParams(conn.pg, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return Fail(ConnError(conn, "conn write: "));
    }
    ++commands;
  }
  std::string name, sql;  // NUL-terminated copies, when sent as text
  if (st.name.empty()) {
    sql = st.sql;
    if (!PQsendQueryParams(conn.pg, sql.c_str(), n, nullptr, values, nullptr, nullptr, 1)) {
      return Fail(ConnError(conn, "conn write: "));
    }
  } else {
    if (prepare) {
      name = st.name;
      sql = st.sql;
      // No parameter types: the server infers each from the statement.
      if (!PQsendPrepare(conn.pg, name.c_str(), sql.c_str(), 0, nullptr)) return Fail(ConnError(conn, "conn write: "));
      ++commands;
      prepared_name = name.c_str();
    }
    if (!PQsendQueryPrepared(conn.pg, prepared_name, n, values, nullptr, nullptr, 1)) {
      return Fail(ConnError(conn, "conn write: "));
    }
  }
  ++commands;
  const std::size_t statement = commands - 1;
  if (commit) {
    if (!PQsendQueryParams(conn.pg, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return Fail(ConnError(conn, "conn write: "));
    }
    ++commands;
  }

  ResultPtr result;
  if (!pipeline) {
    Result<ResultPtr> r = Await(ctx, conn);
    if (!r) return Fail(r.error());
    result = std::move(*r);
  } else {
    if (PQpipelineSync(conn.pg) != 1) return Fail(ConnError(conn, "conn write: "));
    Result<std::array<ResultPtr, 4>> rs = AwaitPipeline<4>(ctx, conn, commands);
    if (!rs) return Fail(rs.error());
    // The first command that failed decides; the ones after it were not run.
    for (std::size_t i = 0; i < commands; ++i) {
      if (i != statement && !Succeeded((*rs)[i].get())) {
        if (i > statement && !Succeeded((*rs)[statement].get())) break;  // the statement's own error
        return Fail(ResultError((*rs)[i].get(), conn));
      }
    }
    // Prepared on the server once its Prepare went through, whatever became of the run.
    if (prepare) conn.prepared.emplace(std::move(name), std::string(st.sql));
    if (commit && Succeeded((*rs)[statement].get()) &&
        std::string_view(PQcmdStatus((*rs)[commands - 1].get())) != "COMMIT") {
      return Fail(ErrTxCommitRollback);
    }
    result = std::move((*rs)[statement]);
  }
  if (!Succeeded(result.get())) return Fail(ResultError(result.get(), conn));
  return Access::MakeRows(std::move(result));
}

Result<std::string> ExecScript(const Context& ctx, Conn& conn, std::string_view sql) {
  if (conn.broken) return Fail(DbFailure("conn closed"));
  if (auto live = ctx.Err(); !live) return Fail(live.error());
  if (sql.find('\0') != std::string_view::npos) return Fail("SQL text contains a NUL byte");
  std::string text(sql);
  if (!PQsendQuery(conn.pg, text.c_str())) return Fail(ConnError(conn, "conn write: "));
  Result<ResultPtr> r = Await(ctx, conn);
  if (!r) return Fail(r.error());
  switch (PQresultStatus(r->get())) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return std::string(PQcmdStatus(r->get()));
    default:
      return Fail(ResultError(r->get(), conn));
  }
}

}  // namespace quillmoor::pg::internal
