#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "internal/platform/call_scope.h"
#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/thread_annotations.h"

namespace quillmoor::pg {
namespace internal {

using Clock = Context::Clock;

// A call waiting for a connection, in the pool's queue (oldest first). A freed connection is
// handed to the oldest waiter, and a closed one's place given to it, so one wakes per freed
// connection and none can overtake another. Its fields are under the pool's mu.
struct Waiter {
  CondVar wake;
  std::unique_ptr<Conn> conn;  // handed over by Release
  bool may_open = false;       // handed the place of a closed connection: open a new one
  bool Served() const { return conn != nullptr || may_open; }
};

struct PoolState {
  ConnConfig cfg;
  Mutex mu;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);  // most recently used last; empty while calls wait
  std::deque<Waiter*> waiters GUARDED_BY(mu);              // oldest first
  int open GUARDED_BY(mu) = 0;                             // open or being opened

  bool Expired(const Conn& c, Clock::time_point now) const {
    const PoolOptions& o = cfg.pool;
    if (o.max_conn_lifetime.count() > 0 && now - c.created >= o.max_conn_lifetime) return true;
    return o.max_conn_idle_time.count() > 0 && now - c.idle_since >= o.max_conn_idle_time;
  }

  // Moves expired idle connections to out, keeping pool_min_conns open.
  void TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<Conn>>* out) REQUIRES(mu) {
    for (auto it = idle.begin(); it != idle.end() && open > cfg.pool.min_conns;) {
      if (Expired(**it, now)) {
        out->push_back(std::move(*it));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
  }

  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) {
    if (auto live = ctx.Err(); !live) return Fail(live.error());
    // A waiter is woken by a connection handed to it, by its context's cancellation (this
    // callback) or by its deadline (the wait's own timeout). Registered only once a wait is
    // needed, and never under mu: the callback takes mu, and it runs at once when ctx is
    // already cancelled.
    Waiter w;  // outlives the registration below, whose callback wakes it
    CancelRegistration wake;
    bool registered = false;
    while (true) {
      std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is released
      std::unique_ptr<Conn> got;
      bool handed = false;  // straight from another call: known idle, not checked again
      {
        MutexLock lock(&mu);
        while (true) {
          TakeExpired(Clock::now(), &closing);
          if (!idle.empty()) {
            got = std::move(idle.back());
            idle.pop_back();
            break;
          }
          if (open < cfg.pool.max_conns) {
            ++open;
            break;
          }
          if (auto live = ctx.Err(); !live) return Fail(live.error());
          if (!registered && ctx.Cancellable()) {
            registered = true;
            lock.Unlock();
            wake = ctx.OnCancel([this, &w] {
              MutexLock hold(&mu);
              w.wake.NotifyOne();
            });
            lock.Lock();
            continue;  // look again: the pool or ctx may have changed meanwhile
          }
          waiters.push_back(&w);
          const auto deadline = ctx.Deadline();
          while (!w.Served() && !ctx.Done()) {
            if (deadline) {
              if (!w.wake.WaitUntil(&mu, *deadline)) break;
            } else {
              w.wake.Wait(&mu);
            }
          }
          if (w.may_open) break;  // the closed connection's place, counted in open
          if (w.conn) {
            got = std::move(w.conn);
            handed = true;
            break;
          }
          waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
          if (auto live = ctx.Err(); !live) return Fail(live.error());
        }
      }
      closing.clear();
      if (!got) {
        Result<std::unique_ptr<Conn>> made = Connect(ctx, cfg);
        if (!made) Forget();
        return made;
      }
      if (handed || Alive(*got)) return got;
      got.reset();
      Forget();
    }
  }

  // One connection fewer is open: its place goes to the oldest waiter.
  void Forget() {
    MutexLock lock(&mu);
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->may_open = true;
      w->wake.NotifyOne();
      return;
    }
    --open;
  }

  void Release(std::unique_ptr<Conn> conn) {
    auto now = Clock::now();
    conn->idle_since = now;
    if (Reusable(*conn) && !Expired(*conn, now)) {
      MutexLock lock(&mu);
      if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->conn = std::move(conn);
        w->wake.NotifyOne();
        return;
      }
      idle.push_back(std::move(conn));
      return;
    }
    conn.reset();  // PQfinish outside the lock
    Forget();
  }
};

// The connection a call keeps in its CallScope between its statements, given back to the pool
// when the call ends. busy while a statement or transaction of the call runs on it: a second
// one at the same time (another thread, or the pool used inside the call's own transaction)
// takes a connection of its own.
struct CallConn final : CallScope::Held {
  explicit CallConn(PoolState* p) : pool(p) {}
  ~CallConn() override {
    if (conn) pool->Release(std::move(conn));
  }
  PoolState* pool;
  Mutex mu;
  std::unique_ptr<Conn> conn GUARDED_BY(mu);
  bool busy GUARDED_BY(mu) = false;
};

// A checked-out connection, given back on every path (also when a callback throws): to the
// call that keeps it, or to the pool.
class Lease {
 public:
  static Result<Lease> Take(PoolState* pool, const Context& ctx) {
    CallScope* scope = CallScope::Of(ctx);
    if (scope == nullptr) return Plain(pool, ctx);
    auto& held = static_cast<CallConn&>(
        scope->Keep(pool, [pool]() -> std::unique_ptr<CallScope::Held> { return std::make_unique<CallConn>(pool); }));
    {
      MutexLock lock(&held.mu);
      if (held.busy) return Plain(pool, ctx);
      held.busy = true;
      if (held.conn) {
        if (auto live = ctx.Err(); !live) {
          held.busy = false;
          return Fail(live.error());
        }
        return Lease(pool, &held, std::move(held.conn));
      }
    }
    Result<std::unique_ptr<Conn>> got = pool->Acquire(ctx);
    if (!got) {
      MutexLock lock(&held.mu);
      held.busy = false;
      return Fail(got.error());
    }
    return Lease(pool, &held, std::move(*got));
  }

  Lease(Lease&& o) noexcept : pool_(o.pool_), call_(std::exchange(o.call_, nullptr)), conn_(std::move(o.conn_)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (call_ == nullptr) {
      if (conn_) pool_->Release(std::move(conn_));
      return;
    }
    std::unique_ptr<Conn> back;  // one the call cannot keep goes to the pool, outside the lock
    {
      MutexLock lock(&call_->mu);
      call_->busy = false;
      if (Reusable(*conn_)) {
        call_->conn = std::move(conn_);
      } else {
        back = std::move(conn_);
      }
    }
    if (back) pool_->Release(std::move(back));
  }
  Conn& operator*() { return *conn_; }

 private:
  Lease(PoolState* pool, CallConn* call, std::unique_ptr<Conn> conn)
      : pool_(pool), call_(call), conn_(std::move(conn)) {}
  static Result<Lease> Plain(PoolState* pool, const Context& ctx) {
    Result<std::unique_ptr<Conn>> got = pool->Acquire(ctx);
    if (!got) return Fail(got.error());
    return Lease(pool, nullptr, std::move(*got));
  }

  PoolState* pool_;
  CallConn* call_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace internal

Result<std::unique_ptr<Pool>> Pool::Create(std::string_view conninfo) {
  Result<ConnConfig> cfg = ParseConnString(conninfo);
  if (!cfg) return Fail(cfg.error());
  auto state = std::make_unique<internal::PoolState>();
  state->cfg = std::move(*cfg);
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Pool::Pool(std::unique_ptr<internal::PoolState> state) : state_(std::move(state)) {}

Pool::~Pool() = default;

int Pool::MaxConns() const { return state_->cfg.pool.max_conns; }

Pool::ConnStats Pool::Stats() const {
  MutexLock lock(&state_->mu);
  return {.open = state_->open,
          .in_use = state_->open - static_cast<int>(state_->idle.size()),
          .waiting = static_cast<int>(state_->waiters.size())};
}

Result<Rows> Pool::Run(const Context& ctx, const Statement& st, std::span<const Param> params) {
  Result<internal::Lease> lease = internal::Lease::Take(state_.get(), ctx);
  if (!lease) return Fail(lease.error());
  return internal::Execute(ctx, **lease, st, params);
}

Result<Rows> Tx::Run(const Context& ctx, const Statement& st, std::span<const Param> params) {
  if (ended_) return Fail("the transaction has ended with its last statement");
  if (begun_) return internal::Execute(ctx, *conn_, st, params);
  Result<Rows> rows = internal::Execute(ctx, *conn_, st, params, /*begin=*/true);
  // Not begun when the statement failed before anything was sent; the next one begins then.
  begun_ = conn_->broken || PQtransactionStatus(conn_->pg) != PQTRANS_IDLE;
  return rows;
}

Result<Rows> Tx::RunLast(const Context& ctx, const Statement& st, std::span<const Param> params) {
  if (ended_) return Fail("the transaction has ended with its last statement");
  const bool begin = !begun_;
  Result<Rows> rows = internal::Execute(ctx, *conn_, st, params, begin, /*commit=*/true);
  begun_ = begun_ || conn_->broken || PQtransactionStatus(conn_->pg) != PQTRANS_IDLE || rows.has_value();
  // Over when the server took the COMMIT: committed, or rolled back by it; a statement that
  // failed first leaves the transaction open, in error, for InTx to roll back.
  ended_ = rows.has_value() || (begun_ && !conn_->broken && PQtransactionStatus(conn_->pg) == PQTRANS_IDLE);
  committed_ = rows.has_value();
  return rows;
}

Result<void> Pool::RunTx(const Context& ctx, TxBody body, void* fn) {
  Result<internal::Lease> lease = internal::Lease::Take(state_.get(), ctx);
  if (!lease) return Fail(lease.error());
  internal::Conn& conn = **lease;
  // BEGIN is sent with the transaction's first statement (one round trip fewer).
  Tx tx(&conn);
  Result<void> done = body(fn, tx);
  if (done && !tx.begun_) return {};  // no statement ran: nothing to commit
  if (tx.ended_) {
    if (!done) return done;
    return tx.committed_ ? Result<void>() : Fail(ErrTxCommitRollback);
  }
  if (!done) {
    // With ctx over, the connection is closed instead, which rolls back as well.
    if (tx.begun_ && !conn.broken && ctx.Err()) (void)internal::ExecScript(ctx, conn, "ROLLBACK");
    return done;
  }
  if (PQtransactionStatus(conn.pg) == PQTRANS_INERROR) {
    (void)internal::ExecScript(ctx, conn, "ROLLBACK");
    return Fail(ErrTxCommitRollback);
  }
  Result<std::string> committed = internal::ExecScript(ctx, conn, "COMMIT");
  if (!committed) return Fail(committed.error());
  if (*committed == "ROLLBACK") return Fail(ErrTxCommitRollback);
  return {};
}

}  // namespace quillmoor::pg
