// The process's fan-out of game events to its streams. One pg::Listener connection LISTENs on
// the channel of every game that has a subscriber; the table game_events is the record that a
// subscriber reads whenever notifications alone cannot say what it missed.
//
//   Subscribe(game, filter, last seq) ─► LISTEN confirmed ─► read the table: seq > last, in
//        order, in batches ─► live: each notification with the next seq of the game
//   notifications of a game gathered for HubOptions::batch ─► each live subscriber gets those it
//        shows in one frame batch (one send for hundreds of streams, not one per event)
//   notification with a seq past the next one (a lost notification) ─► read the table again
//   listener reconnected ─► every subscriber reads the table again from its last seq
//
// A subscriber's position is the last seq of the game it has passed, shown or filtered out;
// an event at or below it is never sent again, so the seam between a read and the
// notifications neither loses nor repeats one. A read ends (the subscriber goes live) only
// once it has reached every seq the game's notifications have announced, so an event
// committed while it ran comes either from the table or as a notification.
//
// Frames go to the subscriber's sink, which bounds what it holds for a slow client: a sink
// that refuses a frame ends the subscription. Safe for use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/listener.h"
#include "internal/platform/pg/pg.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/throttled_log.h"
#include "internal/platform/worker_pool.h"
#include "internal/services/game_events/events.h"

namespace quillmoor::game_events {

// The hub is closed (the server is stopping).
inline const Error ErrHubClosed = Error::New("the server is shutting down", Code::kUnavailable);
inline const Error ErrSinkGone = Error::New("the client has gone", Code::kCancelled);

// Where one subscriber's frames go. Called under the hub's lock: it must neither block nor call
// back into the hub.
class ISink {
 public:
  virtual ~ISink() = default;
  // Takes one or more whole frames; false when it cannot (the client has gone, or is too far
  // behind): the subscription ends then.
  virtual bool Send(std::shared_ptr<const std::string> frame) = 0;
  // No frame will follow: the hub has dropped the subscriber or is closing.
  virtual void End() = 0;
};

// HubOptions::batch unless set otherwise (EVENTS_BATCH): a busy game's stream gets at most 40
// sends a second (at full_batch_streams streams or more), and a person watching it sees no delay.
inline constexpr std::chrono::milliseconds kDefaultEventsBatch{25};

struct HubOptions {
  std::size_t read_batch = 500;   // rows per read of the table
  std::size_t readers = 2;        // threads that read the table for subscribers
  std::size_t read_queue = 4096;  // games waiting for a read; a game that finds it full drops its readers
  // A game's notifications go out to its streams at most once in this time, those that came
  // meanwhile together: a quiet game's at once, a busy game's in batches. A game with fewer than
  // full_batch_streams streams here waits its share of it: its sends cost that much less, so a
  // game's sends stay under full_batch_streams a batch time whatever its size. Zero: as they come.
  std::chrono::nanoseconds batch = kDefaultEventsBatch;
  std::size_t full_batch_streams = 100;
};

class Hub {
 public:
  explicit Hub(pg::Executor& db, HubOptions options = {});
  // Closes, and waits for the reads in flight.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // What the listener hands over; the listener must be stopped before the hub goes.
  pg::Listener::Callbacks ListenerCallbacks();
  // Once, before the first Subscribe.
  void Attach(pg::Listener* listener) { listener_ = listener; }

  // Starts a subscription to game: the events after last (the seq a client saw last) that the
  // table still holds, then those that come; with no last, those that commit after the game's
  // LISTEN is confirmed and its last seq read (counting the events committed and not yet numbered). open makes the sink only then (a stream's head
  // goes out then, so a client that acts once it has the head misses nothing); a null sink (the
  // client has gone) ends the subscription with ErrSinkGone. The id ends it in Unsubscribe.
  Result<std::uint64_t> Subscribe(const Context& ctx, std::int64_t game, Filter filter,
                                  std::optional<std::int64_t> last,
                                  const std::function<std::shared_ptr<ISink>()>& open);
  // Ends a subscription (its sink is not called again); unknown ids are ignored.
  void Unsubscribe(std::uint64_t id);
  // Ends every subscription (End on each sink) and refuses new ones.
  void Close();
  bool Closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }

  struct Stats {
    std::size_t subscribers = 0;
    std::size_t games = 0;
    std::uint64_t dropped = 0;  // subscriptions whose sink refused a frame
  };
  Stats GetStats() const;

 private:
  struct Sub {
    std::uint64_t id = 0;
    Filter filter;
    std::int64_t last = 0;  // the game's last seq passed to this subscriber
    bool live = false;      // false: waits for a read of the table
    std::shared_ptr<ISink> sink;
  };
  using Clock = std::chrono::steady_clock;
  // Under the hub's mu_ (a reader holds its own reference, and looks only with mu_ held).
  struct Game {
    std::int64_t id = 0;
    std::int64_t known = 0;  // the highest seq notified or read
    std::map<std::uint64_t, Sub> subs;
    bool reading = false;         // a read task is queued or running
    std::vector<Event> notified;  // not yet fanned out, in the order they came
    bool fanning = false;         // queued on the fan-out thread
    Clock::time_point fanned{};   // when its notifications last went out
  };
  using Games = std::unordered_map<std::int64_t, std::shared_ptr<Game>>;

  void OnNotify(std::vector<pg::Listener::Notification>& batch) EXCLUDES(mu_);
  // One notification of a batch, kept for the fan-out.
  void Deliver(pg::Listener::Notification& n) REQUIRES(mu_);
  // The fan-out thread: sends each game's notifications once its time has come.
  void FanOutLoop() EXCLUDES(mu_);
  // Passes a game's notified events to its live subscribers.
  void FanOut(const std::shared_ptr<Game>& game, const std::vector<Event>& events) REQUIRES(mu_);
  void OnReconnected() EXCLUDES(mu_);
  void ScheduleRead(std::shared_ptr<Game> game) REQUIRES(mu_);
  void Read(std::shared_ptr<Game> game) EXCLUDES(mu_);
  // Removes a subscriber whose sink failed. Ends the game when it was the last.
  void Drop(Game& game, std::map<std::uint64_t, Sub>::iterator it) REQUIRES(mu_);
  void Forget(Game& game, std::uint64_t id) REQUIRES(mu_);

  pg::Executor& db_;
  const HubOptions options_;
  pg::Listener* listener_ = nullptr;
  log::Throttled faults_{"events: a notification is not an event"};

  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  Games games_ GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, std::int64_t> sub_game_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  // Games with notifications.
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Game>>> fan_due_ GUARDED_BY(mu_);
  CondVar fan_wake_;
  std::thread fan_thread_;

  WorkerPool readers_;  // last: its tasks use the members above
};

}  // namespace quillmoor::game_events
