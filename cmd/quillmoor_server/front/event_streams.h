// The game event streams beside the REST gateway, as text/event-stream:
//
//   GET /api/games/{id}/events                  an organiser's: every event of the game
//   GET /api/teams/{id}/events?password=...     a team's: its own events and the game's state
//
//   request ─► the check: the same request made as GET /api/games/{id} (GetGame) or as
//              GET /api/teams/{id}/story (GetTeamStory, the team check of the play methods)
//              through the gateway, with the caller's headers and query, under the stream
//              access of internal/app/stream_access.h: bound, authorised and refused as that
//              call is, but telling nothing; a granted call hands over only the game's id
//           ─► refused: that answer as it is (status, error record, WWW-Authenticate, or the
//              200 whose "error" is "Игра не найдена" / "Команда не найдена")
//           ─► granted: 200 text/event-stream, then Hub::Subscribe from Last-Event-ID: the
//              events after it that are still kept, then every new one as it comes
//
// So the streams let in exactly whom those two calls let in, with the same refusals, and the
// front reads nothing of either call's answer. Only GET
// streams; another method is answered as the gateway answers a known path's wrong method.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/gateway.h"
#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/router.h"
#include "internal/services/game_events/hub.h"

namespace quillmoor::front {

inline constexpr std::chrono::seconds kDefaultEventsHeartbeat{15};
// A few hundred events' worth beyond what the socket holds: a client that falls further
// behind is dropped and comes back with its Last-Event-ID.
inline constexpr std::size_t kDefaultEventsBuffer = 256 * 1024;

struct EventStreamOptions {
  std::chrono::nanoseconds heartbeat_every = kDefaultEventsHeartbeat;
  std::size_t max_queued_bytes = kDefaultEventsBuffer;
  std::size_t max_queued_writes = 4096;
  // The kernel's share of what a slow client is held: events are small, and a stream needs no
  // more to keep up with them.
  int socket_send_buffer = 64 * 1024;
};

// gateway makes the checks; hub serves the subscriptions. Both outlive the handler.
std::unique_ptr<IHttpHandler> NewEventStreams(const Gateway* gateway, game_events::Hub& hub,
                                              EventStreamOptions options = {});

}  // namespace quillmoor::front
