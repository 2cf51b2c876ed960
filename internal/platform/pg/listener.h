// LISTEN on one libpq connection of its own (not the pool's), for the whole process: channels
// are listened to while anyone wants them, and every notification goes to one callback.
//
//   Listen(ctx, channel) ─► count += 1 ─► the listener's thread sends LISTEN ─► returns once
//                           the server has confirmed: what commits after that is notified
//   Unlisten(channel)    ─► count -= 1; at 0 the thread sends UNLISTEN
//   thread: poll(socket, wake) ─► PQconsumeInput ─► PQnotifies ─► notify(all that came, in order)
//   lost connection ─► reconnect with backoff (0.1 s doubling to 5 s) ─► LISTEN on every
//                      channel wanted ─► reconnected(): what was notified meanwhile is gone,
//                      so the owner reads it from where it is kept
//
// The callbacks run on the listener's thread, one at a time, never under its lock; they must
// not call Listen (which waits for that thread). Channel names are quoted as identifiers.
// An idle connection is pinged every 30 s, so that a dead one is found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::pg {

// The listener is stopping; no channel is listened to any more.
inline const Error ErrListenerClosed = Error::New("listener closed", Code::kUnavailable);

// name as a quoted SQL identifier: in double quotes, each double quote doubled.
std::string QuoteIdentifier(std::string_view name);

class Listener {
 public:
  struct Notification {
    std::string channel;
    std::string payload;
  };
  struct Callbacks {
    // Every notification read at once, in the order the server sent them (commit order), so
    // that the owner can hand a burst on in one go.
    std::function<void(std::vector<Notification>& batch)> notify;
    std::function<void()> reconnected;
  };

  // Checks the connection string (the pool's; its pool options are ignored) and starts the
  // thread, which connects at once and keeps connecting until it succeeds or is stopped.
  static Result<std::unique_ptr<Listener>> Start(std::string_view conninfo, Callbacks callbacks);
  // Stops the thread and closes the connection.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Wants channel; returns once the server listens on it, or with ctx's error (the want is
  // then dropped) or ErrListenerClosed.
  Result<void> Listen(const Context& ctx, const std::string& channel);
  // Drops one want of channel (never waits).
  void Unlisten(const std::string& channel);

  struct Stats {
    std::uint64_t connects = 0;  // successful connects, the first included
    std::size_t channels = 0;    // listened to on the server now
  };
  Stats GetStats() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillmoor::pg
