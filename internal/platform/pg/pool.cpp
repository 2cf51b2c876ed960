#include <algorithm>
#include <vector>

#include "internal/platform/pg/conn.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/thread_annotations.h"

namespace quillmoor::pg {
namespace internal {

using Clock = Context::Clock;

struct PoolState {
  ConnConfig cfg;
  Mutex mu;
  CondVar freed;
  std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);  // most recently used last
  int open GUARDED_BY(mu) = 0;                             // open or being opened
  int waiting GUARDED_BY(mu) = 0;                          // callers in the wait below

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
    // A waiter is woken by a freed connection, by its context's cancellation (this callback)
    // or by its deadline (the wait's own timeout). Registered only once a wait is needed, and
    // never under mu: the callback takes mu, and it runs at once when ctx is already cancelled.
    CancelRegistration wake;
    bool registered = false;
    while (true) {
      std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is released
      std::unique_ptr<Conn> got;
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
            wake = ctx.OnCancel([this] {
              MutexLock hold(&mu);
              freed.NotifyAll();
            });
            lock.Lock();
            continue;  // look again: the pool or ctx may have changed meanwhile
          }
          ++waiting;
          if (auto d = ctx.Deadline()) {
            freed.WaitUntil(&mu, *d);
          } else {
            freed.Wait(&mu);
          }
          --waiting;
        }
      }
      closing.clear();
      if (!got) {
        Result<std::unique_ptr<Conn>> made = Connect(ctx, cfg);
        if (!made) Forget();
        return made;
      }
      if (Alive(*got)) return got;
      got.reset();
      Forget();
    }
  }

  // One connection fewer is open.
  void Forget() {
    MutexLock lock(&mu);
    --open;
    freed.NotifyOne();
  }

  void Release(std::unique_ptr<Conn> conn) {
    auto now = Clock::now();
    conn->idle_since = now;
    if (Reusable(*conn) && !Expired(*conn, now)) {
      MutexLock lock(&mu);
      idle.push_back(std::move(conn));
      freed.NotifyOne();
      return;
    }
    conn.reset();  // PQfinish outside the lock
    Forget();
  }
};

// A checked-out connection, given back on every path (also when a callback throws).
class Lease {
 public:
  Lease(PoolState* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_->Release(std::move(conn_)); }
  Conn& operator*() { return *conn_; }

 private:
  PoolState* pool_;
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
  return {
      .open = state_->open, .in_use = state_->open - static_cast<int>(state_->idle.size()), .waiting = state_->waiting};
}

Result<Rows> Pool::Run(const Context& ctx, const Statement& st, std::span<const Param> params) {
  Result<std::unique_ptr<internal::Conn>> conn = state_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  internal::Lease lease(state_.get(), std::move(*conn));
  return internal::Execute(ctx, *lease, st, params);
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
  Result<std::unique_ptr<internal::Conn>> acquired = state_->Acquire(ctx);
  if (!acquired) return Fail(acquired.error());
  internal::Lease lease(state_.get(), std::move(*acquired));
  internal::Conn& conn = *lease;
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
