#include "internal/services/game_events/hub.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace quillmoor::game_events {
namespace {

// A read that takes longer than this fails, and its subscribers are dropped: their clients come
// back with their last seq.
constexpr auto kReadTimeout = std::chrono::seconds(10);

constexpr pg::Statement kEventsAfter{
    "game_events_after",
    "SELECT seq, team_id, payload FROM game_events WHERE game_id = $1 AND seq > $2 ORDER BY seq LIMIT $3"};
// The seq the game's last committed event has or will have once numbered: the events waiting
// for a number take the next ones (one snapshot sees them either waiting or numbered).
constexpr pg::Statement kLastEvent{"game_events_last",
                                   "SELECT coalesce((SELECT max(seq) FROM game_events WHERE game_id = $1), 0)"
                                   " + (SELECT count(*) FROM game_events_pending WHERE game_id = $1)"};

}  // namespace

Hub::Hub(pg::Executor& db, HubOptions options)
    : db_(db), options_(options), readers_("events", options.readers, options.read_queue) {
  fan_thread_ = std::thread([this] { FanOutLoop(); });
}

Hub::~Hub() { Close(); }

pg::Listener::Callbacks Hub::ListenerCallbacks() {
  return pg::Listener::Callbacks{
      .notify = [this](std::vector<pg::Listener::Notification>& batch) { OnNotify(batch); },
      .reconnected = [this] { OnReconnected(); },
  };
}

Result<std::uint64_t> Hub::Subscribe(const Context& ctx, std::int64_t game, Filter filter,
                                     std::optional<std::int64_t> last,
                                     const std::function<std::shared_ptr<ISink>()>& open) {
  {
    MutexLock lock(&mu_);
    if (closed_ || listener_ == nullptr) return Fail(ErrHubClosed);
  }
  const std::string channel = repos::GameEventChannel(game);
  // Listened to before anything is read: whatever commits after the read is then notified.
  if (auto listening = listener_->Listen(ctx, channel); !listening) {
    return Fail(Is(listening.error(), pg::ErrListenerClosed) ? ErrHubClosed : listening.error());
  }
  std::int64_t start = 0;
  if (!last) {
    Result<pg::Row> row = db_.QueryRow(ctx, kLastEvent, game);
    Result<std::int64_t> max = row ? row->Get<std::int64_t>(0) : Result<std::int64_t>(Fail(row.error()));
    if (!max) {
      listener_->Unlisten(channel);
      return Fail(max.error());
    }
    start = *max;
  }
  // Only now does the client learn that it is subscribed: what it does from here on is after start.
  std::shared_ptr<ISink> sink = open();
  if (!sink) {
    listener_->Unlisten(channel);
    return Fail(ErrSinkGone);
  }
  MutexLock lock(&mu_);
  if (closed_) {
    listener_->Unlisten(channel);
    sink->End();
    return Fail(ErrHubClosed);
  }
  std::shared_ptr<Game>& g = games_[game];
  if (!g) {
    g = std::make_shared<Game>();
    g->id = game;
  }
  const std::uint64_t id = next_id_++;
  Sub& sub = g->subs[id];
  sub.id = id;
  sub.filter = filter;
  sub.last = last.value_or(start);
  sub.sink = std::move(sink);
  sub_game_[id] = game;
  // Read once even from now on: an event that committed after the start was read may have been
  // notified before this game had a subscriber here, and so passed unseen.
  ScheduleRead(g);
  return id;
}

void Hub::Unsubscribe(std::uint64_t id) {
  MutexLock lock(&mu_);
  auto at = sub_game_.find(id);
  if (at == sub_game_.end()) return;
  auto g = games_.find(at->second);
  sub_game_.erase(at);
  if (g == games_.end()) return;
  Forget(*g->second, id);
}

void Hub::Forget(Game& game, std::uint64_t id) {
  game.subs.erase(id);
  if (listener_ != nullptr) listener_->Unlisten(repos::GameEventChannel(game.id));
  if (game.subs.empty()) games_.erase(game.id);  // game is gone from here on
}

void Hub::Drop(Game& game, std::map<std::uint64_t, Sub>::iterator it) {
  ++dropped_;
  it->second.sink->End();
  sub_game_.erase(it->first);
  Forget(game, it->first);
}

void Hub::Close() {
  Games games;
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Game>>> due;
  {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    games.swap(games_);
    due.swap(fan_due_);
    sub_game_.clear();
  }
  fan_wake_.NotifyOne();
  if (fan_thread_.joinable() && fan_thread_.get_id() != std::this_thread::get_id()) fan_thread_.join();
  for (auto& [id, game] : games) {
    for (auto& [sub_id, sub] : game->subs) {
      sub.sink->End();
      if (listener_ != nullptr) listener_->Unlisten(repos::GameEventChannel(id));
    }
  }
}

Hub::Stats Hub::GetStats() const {
  MutexLock lock(&mu_);
  return Stats{.subscribers = sub_game_.size(), .games = games_.size(), .dropped = dropped_};
}

void Hub::OnNotify(std::vector<pg::Listener::Notification>& batch) {
  // One lock for the burst.
  MutexLock lock(&mu_);
  for (pg::Listener::Notification& n : batch) Deliver(n);
}

void Hub::Deliver(pg::Listener::Notification& n) {
  std::optional<std::int64_t> game_id = GameOfChannel(n.channel);
  std::optional<Event> event = ParsePayload(std::move(n.payload));
  if (!game_id || !event) {
    faults_.Print(n.channel);
    return;
  }
  auto found = games_.find(*game_id);
  if (found == games_.end()) return;
  const std::shared_ptr<Game>& g = found->second;
  g->known = std::max(g->known, event->seq);
  g->notified.push_back(std::move(*event));
  if (g->fanning) return;  // goes with those before
  g->fanning = true;
  const auto full = static_cast<std::int64_t>(std::max<std::size_t>(options_.full_batch_streams, 1));
  const auto streams = std::min(static_cast<std::int64_t>(g->subs.size()), full);
  const std::chrono::nanoseconds batch = options_.batch * streams / full;
  fan_due_.emplace_back(std::max(Clock::now(), g->fanned + batch), g);
  fan_wake_.NotifyOne();
}

void Hub::FanOutLoop() {
  std::vector<std::shared_ptr<Game>> ready;
  MutexLock lock(&mu_);
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::size_t kept = 0;
    for (auto& entry : fan_due_) {
      if (entry.first <= now) {
        ready.push_back(std::move(entry.second));
      } else {
        next = std::min(next, entry.first);
        if (&fan_due_[kept] != &entry) fan_due_[kept] = std::move(entry);
        ++kept;
      }
    }
    fan_due_.resize(kept);
    if (ready.empty()) {
      if (next == Clock::time_point::max()) {
        fan_wake_.Wait(&mu_);
      } else {
        fan_wake_.WaitUntil(&mu_, next);
      }
      continue;
    }
    for (std::shared_ptr<Game>& g : ready) {
      g->fanning = false;
      g->fanned = now;
      std::vector<Event> events;
      events.swap(g->notified);
      auto current = games_.find(g->id);
      if (current == games_.end() || current->second != g) continue;  // the game has ended here
      FanOut(g, events);
    }
    ready.clear();
  }
}

void Hub::FanOut(const std::shared_ptr<Game>& g, const std::vector<Event>& events) {
  // Each event's frame is made once, when first shown; a subscriber that shows every event of
  // the batch (an organiser's, as a rule) gets the whole batch's text, made once and shared.
  std::vector<std::string> frames(events.size());
  auto frame = [&](std::size_t i) -> const std::string& {
    if (frames[i].empty()) frames[i] = Frame(events[i]);
    return frames[i];
  };
  std::shared_ptr<const std::string> whole;
  std::vector<std::size_t> shown;
  bool read = false;
  for (auto it = g->subs.begin(); it != g->subs.end();) {
    Sub& sub = it->second;
    if (!sub.live) {
      ++it;
      continue;
    }
    shown.clear();
    bool all = true;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.seq <= sub.last) {
        all = false;
        continue;
      }
      if (e.seq != sub.last + 1) {  // one or more were not notified: the table has them
        sub.live = false;
        read = true;
        all = false;
        break;
      }
      sub.last = e.seq;
      if (sub.filter.Shows(e)) {
        shown.push_back(i);
      } else {
        all = false;
      }
    }
    if (shown.empty()) {
      ++it;
      continue;
    }
    std::shared_ptr<const std::string> text;
    if (all && whole) {
      text = whole;
    } else {
      std::string joined;
      for (std::size_t i : shown) joined += frame(i);
      text = std::make_shared<const std::string>(std::move(joined));
      if (all) whole = text;
    }
    if (!sub.sink->Send(std::move(text))) {
      Drop(*g, it++);
      continue;
    }
    ++it;
  }
  if (read && !g->subs.empty()) ScheduleRead(g);
}

void Hub::OnReconnected() {
  MutexLock lock(&mu_);
  std::vector<std::shared_ptr<Game>> games;  // a read that cannot be queued drops from games_
  for (auto& [id, game] : games_) games.push_back(game);
  for (auto& game : games) {
    for (auto& [sub_id, sub] : game->subs) sub.live = false;
    ScheduleRead(game);
  }
}

void Hub::ScheduleRead(std::shared_ptr<Game> game) {
  if (game->reading) return;
  game->reading = true;
  if (readers_.Submit([this, game] { Read(game); })) return;
  // No room to read: the waiting subscribers go; their clients come back with their last seq.
  game->reading = false;
  for (auto it = game->subs.begin(); it != game->subs.end();) {
    if (it->second.live) {
      ++it;
    } else {
      Drop(*game, it++);
    }
  }
}

void Hub::Read(std::shared_ptr<Game> game) {
  while (true) {
    std::int64_t from = 0;
    {
      MutexLock lock(&mu_);
      auto current = games_.find(game->id);
      if (current == games_.end() || current->second != game) return;  // the game has ended here
      bool any = false;
      for (const auto& [id, sub] : game->subs) {
        if (sub.live) continue;
        from = any ? std::min(from, sub.last) : sub.last;
        any = true;
      }
      if (!any) {
        game->reading = false;
        return;
      }
    }
    Context ctx = Context().WithTimeout(kReadTimeout);
    Result<pg::Rows> rows =
        db_.Query(ctx, kEventsAfter, game->id, from, static_cast<std::int64_t>(options_.read_batch));
    std::vector<Event> events;
    if (rows) {
      events.reserve(rows->Size());
      for (const pg::Row& row : *rows) {
        std::int64_t seq = 0;
        std::optional<std::int64_t> team;
        std::string payload;
        if (auto scanned = row.Scan(seq, team, payload); !scanned) {
          rows = Fail(scanned.error());
          break;
        }
        // An unreadable payload keeps its place with no kind: it is passed over, not waited for.
        Event e = ParsePayload(std::move(payload)).value_or(Event{});
        e.seq = seq;
        e.team = team;
        events.push_back(std::move(e));
      }
    }
    MutexLock lock(&mu_);
    auto current = games_.find(game->id);
    if (current == games_.end() || current->second != game) return;
    const bool complete = rows && rows->Size() < options_.read_batch;
    if (!events.empty()) game->known = std::max(game->known, events.back().seq);
    std::vector<std::shared_ptr<const std::string>> frames(events.size());  // made once, when first shown
    bool waiting = false;
    for (auto it = game->subs.begin(); it != game->subs.end();) {
      Sub& sub = it->second;
      if (sub.live) {
        ++it;
        continue;
      }
      if (!rows) {  // the read failed: the client comes back with its last seq
        Drop(*game, it++);
        continue;
      }
      bool failed = false;
      for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.seq <= sub.last) continue;
        sub.last = e.seq;
        if (e.kind.empty() || !sub.filter.Shows(e)) continue;
        if (!frames[i]) frames[i] = std::make_shared<const std::string>(Frame(e));
        if (!sub.sink->Send(frames[i])) {
          failed = true;
          break;
        }
      }
      if (failed) {
        Drop(*game, it++);
        continue;
      }
      if (complete && sub.last >= game->known) {
        sub.live = true;
      } else {
        waiting = true;
      }
      ++it;
    }
    if (!waiting) {
      game->reading = false;
      return;
    }
  }
}

}  // namespace quillmoor::game_events
