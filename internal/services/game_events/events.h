// A game's events as its streams carry them: what a stored or notified event says, which
// stream shows it, and the text/event-stream frame it travels in.
//
//   payload  {"id":<seq>,"kind":"move","game":12,"team":34,...}  (the row's payload column,
//            and the NOTIFY payload on channel "game_events_<game id>")
//   frame    id: <seq>\nevent: <kind>\ndata: <payload>\n\n
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/repos/game_events_repo/game_events_repo.h"

namespace quillmoor::game_events {

// The game id of a channel name (repos::GameEventChannel), if it is one of ours.
std::optional<std::int64_t> GameOfChannel(std::string_view channel);

struct Event {
  std::int64_t seq = 0;
  std::string kind;
  std::optional<std::int64_t> team;  // the team it concerns, when one is
  std::string payload;               // as stored: the data of the frame
};

// The members a stream needs out of a payload; nothing when it is no object with a positive
// integer "id" and a text "kind".
std::optional<Event> ParsePayload(std::string payload);

// Which events a stream shows: all of them (an organiser's), or those of one team together
// with the game's state changes (a team's).
struct Filter {
  std::optional<std::int64_t> team;

  bool Shows(const Event& event) const {
    return !team || event.kind == repos::kEventGameState || (event.team && *event.team == *team);
  }
};

// The event as a frame of text/event-stream. A line break inside the kind or the data cannot
// end the frame early: the data is split into "data:" lines (a reader joins them with "\n"),
// and the kind is cut at its first line break.
std::string Frame(const Event& event);

// A comment frame that keeps a quiet stream's proxies from closing it.
inline constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

// A Last-Event-ID header value as a seq: decimal digits only, fitting 63 bits.
std::optional<std::int64_t> ParseLastEventId(std::string_view text);

}  // namespace quillmoor::game_events
