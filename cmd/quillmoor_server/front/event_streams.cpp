/*
 * Serves game events as long-lived responses, after an ordinary gateway call has decided whether
 * the caller may have them. Serve rewrites the request into that call and catches its answer
 * through Captured instead of sending it. A refusal is passed on, while a grant leads to Granted,
 * which subscribes to the hub and opens the stream from inside the subscription. From then on the
 * hub writes through StreamSink, and a shared Link makes sure that a stream's end and its
 * subscription find each other in either order.
 */
#include "cmd/quillmoor_server/front/event_streams.h"

#include <charconv>
#include <mutex>
#include <utility>
#include <vector>

#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "internal/app/stream_access.h"
#include "internal/platform/context.h"

namespace quillmoor::front {
namespace {

// The Subscribe of a granted stream waits this long at most for the LISTEN and its first read.
constexpr auto kSubscribeTimeout = std::chrono::seconds(10);

// Writes this handler's own refusals, whatever codec the request asks for; refusals from the check
// keep the codec the gateway chose.
const JsonMarshaler& Json() {
  static const JsonMarshaler json(JsonWriteOptions{.emit_unpopulated = true});
  return json;
}

std::optional<std::int64_t> ParseId(std::string_view raw) {
  std::optional<std::string> text = DecodePath(raw);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be a number that fits 64 bits: "12" gives 12, while "12a", "+12" and an
  // overflowing value give nothing. A leading minus is accepted.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// The check's answer, handed to a function instead of a connection.
class Captured final : public IExchange {
 public:
  Captured(Responder outer, std::function<void(HttpResponse)> done)
      : outer_(std::move(outer)), done_(std::move(done)) {}
  void Reply(HttpResponse response) override { done_(std::move(response)); }
  // Cancellation still goes to the real connection, so a client that leaves during the check
  // cancels the gateway call.
  void OnCancel(std::function<void()> hook) override { outer_.OnCancel(std::move(hook)); }

 private:
  Responder outer_;
  std::function<void(HttpResponse)> done_;
};

// Lets the hub write to a connection without knowing about HTTP. The frame is passed on by shared
// pointer, not copied, and Write's result goes back to the hub as it is.
class StreamSink final : public game_events::ISink {
 public:
  explicit StreamSink(std::shared_ptr<IStream> stream) : stream_(std::move(stream)) {}
  bool Send(std::shared_ptr<const std::string> frame) override { return stream_->Write(std::move(frame)); }
  void End() override { stream_->End(); }

 private:
  std::shared_ptr<IStream> stream_;
};

// Joins a stream's end (on its connection's thread) to its subscription, whichever comes first.
struct Link {
  // Guards both fields below, which the stream's end hook and Granted may touch from different
  // threads.
  std::mutex mu;
  // Empty until Subscribe has returned and Granted has stored the id.
  std::optional<std::uint64_t> id;
  bool ended = false;
};

class EventStreams final : public IHttpHandler {
 public:
  EventStreams(const Gateway* gateway, game_events::Hub& hub, EventStreamOptions options)
      : gateway_(gateway), hub_(hub), options_(options) {}

  void Serve(HttpRequest request, Responder responder) const override {
    std::optional<EventsPath> path = MatchEventsPath(request.path);
    if (!path) {
      responder.Reply(StatusRecordResponse(Json(), 404, Code::kNotFound, "Not Found"));
      return;
    }
    if (request.method != "GET") {
      responder.Reply(StatusRecordResponse(Json(), 501, Code::kUnimplemented, "Method Not Allowed"));
      return;
    }
    std::optional<std::int64_t> last;
    // Has to be read before the headers are moved into the check below.
    if (const std::string* header = request.FirstHeader("Last-Event-ID")) {
      last = game_events::ParseLastEventId(*header);
    }
    HttpRequest check;
    check.method = "GET";
    // raw_id stays percent-encoded because the gateway decodes the path itself. A team stream for
    // id 7 is checked as "/api/teams/7/story", a game stream as "/api/games/7".
    check.path = path->team ? "/api/teams/" + path->raw_id + "/story" : "/api/games/" + path->raw_id;
    check.query = request.query;
    check.target = check.path + (check.query.empty() ? "" : "?" + check.query);
    check.headers = std::move(request.headers);
    check.peer = std::move(request.peer);
    // Shared by the call's context, through which the game id is filled in, and by on_checked,
    // which reads it once the answer is there.
    auto access = std::make_shared<app::StreamAccess>();
    auto on_checked = [this, access, team = path->team, raw_id = path->raw_id, last, responder](HttpResponse answer) {
      // A granted check's answer says nothing; a refused one is the call's own refusal.
      if (answer.status != 200 || !access->game) return responder.Reply(std::move(answer));
      Granted(*access->game, team, raw_id, last, responder);
    };
    gateway_->Serve(std::move(check), Responder(std::make_shared<Captured>(responder, std::move(on_checked))),
                    [access](const Context& ctx) { return app::WithStreamAccess(ctx, access); });
  }

 private:
  void Granted(std::int64_t game, bool team, const std::string& raw_id, std::optional<std::int64_t> last,
               const Responder& responder) const {
    // For a game stream the team stays unset, so the filter does not narrow the events to one
    // team.
    game_events::Filter filter;
    if (team) {
      filter.team = ParseId(raw_id);
      if (!filter.team) {
        responder.Reply(StatusRecordResponse(Json(), 400, Code::kInvalidArgument, "invalid team id"));
        return;
      }
    }
    if (hub_.Closed()) {
      HttpResponse refused = StatusRecordResponse(Json(), 503, Code::kUnavailable, "the server is shutting down");
      refused.close = true;
      responder.Reply(std::move(refused));
      return;
    }
    // Shared with on_end, which can run after this method has returned, or before Subscribe has
    // given its id.
    auto link = std::make_shared<Link>();
    HttpResponse head;
    head.Set("Content-Type", "text/event-stream");
    head.Set("Cache-Control", "no-cache");
    head.Set("X-Accel-Buffering", "no");  // proxies that buffer answers pass this one on as it comes
    StreamOptions stream_options{
        .max_queued_bytes = options_.max_queued_bytes,
        .max_queued_writes = options_.max_queued_writes,
        .socket_send_buffer = options_.socket_send_buffer,
        .heartbeat_every = options_.heartbeat_every,
        .heartbeat = std::string(game_events::kHeartbeat),
        .on_end =
            [hub = &hub_, link] {
              std::optional<std::uint64_t> id;
              {
                // Setting ended and reading id under one lock means exactly one side unsubscribes:
                // if the id is already stored, this hook does it; if not, Granted finds ended set
                // and does it. The hub is called after the lock is released.
                std::lock_guard lock(link->mu);
                link->ended = true;
                id = link->id;
              }
              if (id) hub->Unsubscribe(*id);
            },
    };
    // The head goes out once the hub has fixed where the stream starts, so a client that moves as
    // soon as it has the head sees that move.
    std::shared_ptr<IStream> stream;
    Result<std::uint64_t> id = hub_.Subscribe(Context().WithTimeout(kSubscribeTimeout), game, filter, last,
                                              [&]() -> std::shared_ptr<game_events::ISink> {
                                                // Moves head and stream_options out of the enclosing
                                                // locals, so this function can be used only once and
                                                // only while Subscribe is running.
                                                stream = responder.Stream(std::move(head), std::move(stream_options));
                                                if (!stream) return nullptr;  // the client has gone
                                                return std::make_shared<StreamSink>(stream);
                                              });
    if (!id) {
      // Once stream is set the response has begun, so a second answer must not be sent. The 503
      // below is left for failures that came before the stream was opened, such as a timeout.
      if (Is(id.error(), game_events::ErrSinkGone) || stream) return;  // a stream is ended by the hub
      responder.Reply(StatusRecordResponse(Json(), 503, Code::kUnavailable, id.error().Text()));
      return;
    }
    std::lock_guard lock(link->mu);
    // The client may have gone between the opening of the stream and this point. The end hook then
    // found no id, so the subscription is dropped here; otherwise it would stay in the hub with no
    // stream behind it.
    if (link->ended) {
      hub_.Unsubscribe(*id);
    } else {
      link->id = *id;
    }
  }

  const Gateway* gateway_;
  game_events::Hub& hub_;
  const EventStreamOptions options_;
};

}  // namespace

std::unique_ptr<IHttpHandler> NewEventStreams(const Gateway* gateway, game_events::Hub& hub,
                                              EventStreamOptions options) {
  return std::make_unique<EventStreams>(gateway, hub, options);
}

}  // namespace quillmoor::front
