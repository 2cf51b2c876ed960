/*
 * Keeps one database connection on a thread of its own and passes its notifications to callbacks.
 * Callers only change the counts in wanted, under mu, and wake the thread through an eventfd; the
 * thread alone touches the connection. Reconcile turns the difference between wanted and active
 * into LISTEN and UNLISTEN, and Listen waits until its channel shows up in active. When the
 * connection is lost, the thread connects again, listens to the wanted channels and then reports
 * the reconnect.
 */
#include "internal/platform/pg/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/pg/conn.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/thread_name.h"

namespace quillmoor::pg {
namespace {

using Clock = Context::Clock;

// Waits between failed attempts double up to the cap: 100, 200, 400, 800, 1600, 3200, then 5000
// ms.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(5);
constexpr auto kPingEvery = std::chrono::seconds(30);
constexpr auto kStatementTimeout = std::chrono::seconds(10);
// How often a Listen waiter looks at its context (a cancelled caller leaves within this).
constexpr auto kWaiterSlice = std::chrono::milliseconds(50);

}  // namespace

// Inner quotes are doubled so that a name cannot end the identifier early: a"b becomes "a""b".
// Quoting also keeps the server from folding the case.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

struct Listener::State {
  ConnConfig cfg;
  // Called on the listener thread without mu held. A slow callback delays later notifications, and
  // a Listen for a new channel made inside one would wait for the very thread it is blocking.
  Callbacks callbacks;

  mutable Mutex mu;
  CondVar changed;                                           // active grew, or stopping
  std::map<std::string, std::size_t> wanted GUARDED_BY(mu);  // channel -> wants
  std::set<std::string, std::less<>> active GUARDED_BY(mu);  // listened to on the server (confirmed)
  bool stopping GUARDED_BY(mu) = false;
  std::uint64_t connects GUARDED_BY(mu) = 0;

  int wake_fd = -1;
  std::shared_ptr<CancelSource> stop;
  Context stop_ctx;
  std::thread thread;

  // Several wakes before a read merge into one. The result is ignored because a write refused on a
  // full counter leaves the eventfd readable anyway.
  void Wake() const {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  bool Stopping() {
    MutexLock lock(&mu);
    return stopping;
  }

  void Run();
  // LISTEN and UNLISTEN until the server's channels are the wanted ones; false on a lost connection.
  bool Reconcile(internal::Conn& conn);
  void DeliverNotifications(internal::Conn& conn);
  void Backoff(std::chrono::milliseconds& wait);
};

// A wake-up that is not a stop resumes the wait until the same deadline.
void Listener::State::Backoff(std::chrono::milliseconds& wait) {
  MutexLock lock(&mu);
  const auto until = Clock::now() + wait;
  while (!stopping && changed.WaitUntil(&mu, until)) {
  }
  wait = std::min<std::chrono::milliseconds>(wait * 2, kMaxBackoff);
}

// The script is built under mu but sent without it, so Listen and Unlisten are not held up by the
// round trip.
bool Listener::State::Reconcile(internal::Conn& conn) {
  std::string script;
  std::vector<std::string> listening;
  {
    MutexLock lock(&mu);
    for (const auto& [channel, count] : wanted) {
      if (!active.contains(channel)) {
        script += "LISTEN " + QuoteIdentifier(channel) + ";";
        listening.push_back(channel);
      }
    }
    // Left out of active before it is sent, so that a new want of it waits for its LISTEN.
    for (auto it = active.begin(); it != active.end();) {
      if (wanted.contains(*it)) {
        ++it;
        continue;
      }
      script += "UNLISTEN " + QuoteIdentifier(*it) + ";";
      it = active.erase(it);
    }
  }
  if (script.empty()) return true;
  Result<std::string> done = internal::ExecScript(stop_ctx.WithTimeout(kStatementTimeout), conn, script);
  // The new channels are not added to active; the caller drops the connection, and the next
  // session starts from an empty set.
  if (!done) return false;
  {
    MutexLock lock(&mu);
    // A channel may have lost its last want during the round trip; it is still recorded, so that
    // the next pass sends its UNLISTEN.
    for (std::string& channel : listening) active.insert(std::move(channel));
  }
  changed.NotifyAll();
  // Notifications that arrived along with the reply are already queued inside libpq, where poll on
  // the socket would not show them.
  DeliverNotifications(conn);
  return true;
}

void Listener::State::DeliverNotifications(internal::Conn& conn) {
  std::vector<Notification> batch;
  while (PGnotify* n = PQnotifies(conn.pg)) {
    batch.push_back(Notification{n->relname != nullptr ? n->relname : "", n->extra != nullptr ? n->extra : ""});
    PQfreemem(n);
  }
  if (!batch.empty() && callbacks.notify) callbacks.notify(batch);
}

void Listener::State::Run() {
  NameThisThread("pg-listen-", 0);
  std::unique_ptr<internal::Conn> conn;
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  bool connected_before = false;
  auto last_traffic = Clock::now();
  while (!Stopping()) {
    if (!conn) {
      Result<std::unique_ptr<internal::Conn>> made = internal::Connect(stop_ctx, cfg);
      if (!made) {
        Backoff(backoff);
        continue;
      }
      conn = std::move(*made);
      // Reset on connecting, so a session whose first Reconcile fails is retried after 100 ms each
      // time.
      backoff = kFirstBackoff;
      {
        MutexLock lock(&mu);
        ++connects;
        active.clear();  // a new session listens to nothing yet
      }
      if (!Reconcile(*conn)) {
        conn.reset();
        Backoff(backoff);
        continue;
      }
      // Only after every wanted channel is listened to again: the owner's catch-up reads then
      // meet everything committed from here on in the notifications.
      if (connected_before && callbacks.reconnected) callbacks.reconnected();
      connected_before = true;
      last_traffic = Clock::now();
    }
    if (!Reconcile(*conn)) {
      conn.reset();
      continue;
    }
    auto ping_at = last_traffic + kPingEvery;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(ping_at - Clock::now()).count();
    pollfd p[2] = {{PQsocket(conn->pg), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000)));
    if (n < 0) continue;  // EINTR
    // The counter is drained before the loop returns to Reconcile. A wake that comes after the
    // drain leaves the eventfd readable, so the next poll returns at once and no change is missed.
    if ((p[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof count);
    }
    // Any event counts, not just POLLIN: poll also reports POLLERR and POLLHUP unasked, and the
    // check below then finds the lost connection.
    if (p[0].revents != 0) {
      if (!PQconsumeInput(conn->pg) || PQstatus(conn->pg) != CONNECTION_OK) {
        conn.reset();
        continue;
      }
      last_traffic = Clock::now();
      DeliverNotifications(*conn);
    } else if (n == 0) {
      // After 30 s without traffic a query tests the connection; with its 10 s limit, a silent
      // peer is dropped roughly 40 s after the last traffic.
      if (!internal::ExecScript(stop_ctx.WithTimeout(kStatementTimeout), *conn, "SELECT 1")) {
        conn.reset();
        continue;
      }
      last_traffic = Clock::now();
      DeliverNotifications(*conn);
    }
  }
}

// Does not wait for the first connection: a malformed string fails here, but an unreachable server
// only makes the thread keep retrying.
Result<std::unique_ptr<Listener>> Listener::Start(std::string_view conninfo, Callbacks callbacks) {
  Result<ConnConfig> cfg = ParseConnString(conninfo);
  if (!cfg) return Fail(cfg.error());
  auto state = std::make_shared<State>();
  state->cfg = std::move(*cfg);
  // Named, so that an operator can tell it from the pool's connections.
  bool named = std::ranges::any_of(state->cfg.params, [](const auto& kv) { return kv.first == "application_name"; });
  if (!named) state->cfg.params.emplace_back("application_name", "quillmoor-listener");
  state->callbacks = std::move(callbacks);
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return Fail("listener: cannot make an eventfd");
  state->stop_ctx = Context().WithCancel(&state->stop);
  state->thread = std::thread([s = state.get()] { s->Run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The flag is set first so that whoever wakes sees it. NotifyAll then ends waits on changed,
// Cancel breaks off a connect or statement, and Wake ends the poll. The eventfd is closed only
// after the join, as the thread uses it until then.
Listener::~Listener() {
  {
    MutexLock lock(&state_->mu);
    state_->stopping = true;
  }
  state_->changed.NotifyAll();
  state_->stop->Cancel();
  state_->Wake();
  state_->thread.join();
  ::close(state_->wake_fd);
}

// Returns success once the server has confirmed the LISTEN. Each success holds one want, to be
// given back with Unlisten; a failed call takes back its own.
Result<void> Listener::Listen(const Context& ctx, const std::string& channel) {
  State& s = *state_;
  MutexLock lock(&s.mu);
  if (s.stopping) return Fail(ErrListenerClosed);
  ++s.wanted[channel];
  if (s.active.contains(channel)) return {};
  s.Wake();
  while (true) {
    if (s.active.contains(channel)) return {};
    Result<void> live = ctx.Err();
    if (s.stopping || !live) {
      auto it = s.wanted.find(channel);
      if (--it->second == 0) s.wanted.erase(it);
      // The LISTEN may already have been sent, so the thread has to look again and undo it.
      s.Wake();
      if (s.stopping) return Fail(ErrListenerClosed);
      return live;
    }
    auto until = Clock::now() + kWaiterSlice;
    // Sleeps to the nearer of the slice and the deadline: with 20 ms left, 20 ms rather than 50.
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    s.changed.WaitUntil(&s.mu, until);
  }
}

// Only the last want removes the channel: after two Listens, one Unlisten leaves it active. Does
// not wait for the server, so notifications may still arrive after it returns.
void Listener::Unlisten(const std::string& channel) {
  State& s = *state_;
  MutexLock lock(&s.mu);
  auto it = s.wanted.find(channel);
  if (it == s.wanted.end()) return;
  if (--it->second == 0) {
    s.wanted.erase(it);
    s.Wake();
  }
}

// Counts confirmed channels, not wanted ones; after a lost connection the old figure stands until
// the next connect clears it.
Listener::Stats Listener::GetStats() const {
  MutexLock lock(&state_->mu);
  return Stats{.connects = state_->connects, .channels = state_->active.size()};
}

}  // namespace quillmoor::pg
