/*
 * Routes each HTTP request to a handler and makes the short answers that need none. cors::Serve
 * adds its headers and passes on to Router::Serve, which refuses bad paths, lets health probes
 * through, takes a drain pass, picks a metrics series and only then dispatches. With a pass or a
 * series, the handler gets a Watched responder, so counting and releasing the pass happen when the
 * answer comes, on whatever thread makes it. The request is moved into the chosen handler, so
 * whatever the router reads from it must be read first.
 */
#include "cmd/quillmoor_server/front/router.h"

#include <optional>
#include <vector>
#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/pages.h"

#include "internal/platform/call_scope.h"
#include "internal/platform/context.h"
#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

const JsonMarshaler& Json() {
  static const JsonMarshaler json(JsonWriteOptions{.emit_unpopulated = true});
  return json;
}

// A path with "." or ".." segments means something else to every proxy and file server on the
// way; none of the routes has one, so it is refused rather than resolved.
bool HasDotSegment(std::string_view path) {
  // Only whole segments count: "/a/../b" splits into "", "a" and "..", and stops there, while
  // "/a..b" passes. After a trailing slash start equals path.size(), which substr accepts and
  // turns into a last, empty segment.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Stands in at kMcpPath when the router was given no MCP handler, so the path does not fall
// through to the gateway.
class McpPlaceholder final : public IHttpHandler {
 public:
  void Serve(HttpRequest, Responder responder) const override {
    responder.Reply(StatusRecordResponse(Json(), 501, Code::kUnimplemented, "MCP endpoint is not available"));
  }
};

// Takes the response by value so that its header strings and body can be moved out instead of
// copied.
HttpResponse FromMcp(mcp::Response in) {
  HttpResponse out;
  out.status = in.status;
  out.headers.reserve(in.headers.size());
  for (auto& [name, value] : in.headers) out.headers.push_back(Header{std::move(name), std::move(value)});
  out.body = std::move(in.body);
  return out;
}

// A JSON-RPC error without id for the whole request, as MCP clients read one.
HttpResponse McpUnavailable(std::string_view message) {
  HttpResponse r;
  r.status = 503;
  r.Set("Content-Type", "application/json");
  r.Set("Retry-After", "1");
  // The message goes into the JSON as it is, so it must hold nothing that needs escaping; the
  // callers here pass fixed texts.
  r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")" + std::string(message) + "\"}}";
  return r;
}

class McpEndpoint final : public IHttpHandler {
 public:
  McpEndpoint(const mcp::Server& server, WorkerPool& workers, const Drain* drain, metrics::Registry* metrics)
      : server_(server), workers_(workers), base_(drain ? drain->CallContext() : Context()) {
    if (metrics != nullptr) tools_ = metrics::MethodIndex(*metrics, metrics::Transport::kMcp, server.ToolNames());
  }

  void Serve(HttpRequest request, Responder responder) const override {
    mcp::Request in;
    in.method = std::move(request.method);
    in.headers.reserve(request.headers.size());
    for (auto& h : request.headers) in.headers.emplace_back(std::move(h.name), std::move(h.value));
    in.body = std::move(request.body);
    in.body_too_large = request.body_too_large;
    // Shared, because the worker's job below needs it after this function has returned.
    auto prepared = std::make_shared<mcp::Prepared>(server_.Prepare(in));
    // These answers run right here with a plain context and take no place in the queue, so they
    // still go out when the workers are full.
    if (!prepared->MayBlock()) {
      responder.Reply(FromMcp(prepared->Run(Context())));
      return;
    }
    // The hook is set before the job is submitted, so a client that leaves while its call is still
    // queued already cancels the context the job will run under.
    std::shared_ptr<CancelSource> gone;
    Context ctx = base_.WithCancel(&gone);
    responder.OnCancel([gone] { gone->Cancel(); });
    // The job keeps its own copies of prepared, ctx and responder but only a pointer to this
    // endpoint, which must therefore outlive every queued job.
    if (!workers_.Submit([this, prepared, ctx, responder] {
          // Optional, so that the answer can be built inside the inner block and outlive the scope
          // that ends there.
          std::optional<mcp::Response> answer;
          {
            CallScope scope;  // the request's statements share one connection, given back before the answer
            answer.emplace(prepared->Run(scope.Bind(ctx), &tools_));
          }
          responder.Reply(FromMcp(std::move(*answer)));
        })) {
      // Submit took no job, so this copy of the responder is the one that answers.
      responder.Reply(McpUnavailable("Server busy, try again"));
    }
  }

 private:
  const mcp::Server& server_;
  WorkerPool& workers_;
  Context base_;  // ends when the server gives up waiting for its calls
  metrics::MethodIndex tools_;
};

// The exchange of a request that holds a drain pass and may be counted: the answer is counted,
// handed on, and then the pass dropped (also if the request is dropped unanswered).
class Watched final : public IExchange {
 public:
  Watched(Responder next, std::shared_ptr<void> pass, const Drain* drain, metrics::Method* series)
      : next_(std::move(next)), pass_(std::move(pass)), drain_(drain), series_(series) {}

  void Reply(HttpResponse response) override {
    // Asked when the answer is ready, not when the request came in, so a request taken before the
    // drain closed still ends its connection.
    if (drain_ != nullptr && drain_->Closed()) response.close = true;
    if (series_ != nullptr) series_->Record(response.status, Context::Clock::now() - started_);
    next_.Reply(std::move(response));
    // Released only after the answer is handed on; earlier, a stopping server could find the drain
    // idle with this answer still unsent.
    pass_.reset();
  }
  void OnCancel(std::function<void()> hook) override { next_.OnCancel(std::move(hook)); }
  // A stream is counted as answered once it starts, and holds no pass: a stopping server ends
  // the streams itself instead of waiting for them.
  std::shared_ptr<IStream> Stream(HttpResponse head, StreamOptions options) override {
    if (series_ != nullptr) series_->Record(head.status, Context::Clock::now() - started_);
    std::shared_ptr<IStream> stream = next_.Stream(std::move(head), std::move(options));
    pass_.reset();
    return stream;
  }

 private:
  Responder next_;
  // Held only for its lifetime; null without a drain, and again once the request is answered.
  std::shared_ptr<void> pass_;
  const Drain* drain_;
  metrics::Method* series_;
  // Set when the router wraps the responder, so the recorded time runs from there to the answer or
  // the stream's start.
  Context::Clock::time_point started_ = Context::Clock::now();
};

class MetricsPage final : public IHttpHandler {
 public:
  explicit MetricsPage(const metrics::Registry& registry) : registry_(registry) {}

  void Serve(HttpRequest request, Responder responder) const override {
    HttpResponse r;
    // A path that does not decode gives an empty optional, which compares unequal and so ends in
    // the 404 too. The path is tested before the method: a POST to another path gets 404, not 405.
    if (DecodePath(request.path) != "/metrics") {
      r = NotFoundResponse();
    } else if (request.method != "GET" && request.method != "HEAD") {
      r.status = 405;
      r.Set("Allow", "GET, HEAD");
      r.Set("Content-Type", "text/plain; charset=utf-8");
      r.body = "405 method not allowed\n";
    } else {
      r.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      r.body = registry_.WriteText();
    }
    responder.Reply(std::move(r));
  }

 private:
  const metrics::Registry& registry_;
};

// "/healthz" and "/readyz": short JSON, never cached by a proxy. A ready answer waits for at
// most one readiness check (about a second), on the thread that finishes it.
class HealthPage final : public IHttpHandler {
 public:
  HealthPage(readiness::Readiness* readiness, Drain* drain) : readiness_(readiness), drain_(drain) {}

  void Serve(HttpRequest request, Responder responder) const override {
    const bool closing = drain_ != nullptr && drain_->Closed();
    if (request.method != "GET" && request.method != "HEAD") {
      HttpResponse r = Answer(405, R"({"status":"method not allowed"})", closing);
      r.Set("Allow", "GET, HEAD");
      responder.Reply(std::move(r));
      return;
    }
    // The router sends just the two health paths here, so whatever is not kHealthzPath is treated
    // as the readiness path.
    if (DecodePath(request.path) == kHealthzPath) {
      responder.Reply(Answer(200, R"({"status":"ok"})", closing));
      return;
    }
    // A pass while the check runs, so that a stopping server outlives the answer.
    std::shared_ptr<void> pass = drain_ != nullptr ? drain_->Enter() : nullptr;
    // A null pass means that the drain has closed; the answer is then known without a readiness
    // check.
    if (drain_ != nullptr && !pass) {
      responder.Reply(NotReady(readiness::State{.ready = false, .reason = "draining"}, true));
      return;
    }
    // The callback's copy of pass is what keeps the drain occupied after Serve returns, until the
    // callback itself is destroyed.
    readiness_->Current([responder, pass, closing](const readiness::State& state) {
      responder.Reply(state.ready ? Answer(200, R"({"status":"ready"})", closing) : NotReady(state, closing));
    });
  }

 private:
  static HttpResponse NotReady(const readiness::State& state, bool close) {
    std::string body = R"({"status":"not ready","reason":)";
    // AppendJsonString adds the quotes and escapes the reason, so "draining" gives {"status":"not
    // ready","reason":"draining"} and a newline.
    AppendJsonString(body, state.reason);
    return Answer(503, body + "}", close);
  }
  static HttpResponse Answer(int status, std::string body, bool close) {
    HttpResponse r;
    r.status = status;
    r.Set("Content-Type", "application/json");
    r.Set("Cache-Control", "no-store");
    r.body = std::move(body);
    r.body += "\n";
    r.close = close;
    return r;
  }

  // Not owned, and not null: the router builds this page only when its readiness hook is set.
  // drain_ may be null.
  readiness::Readiness* readiness_;
  Drain* drain_;
};

}  // namespace

std::unique_ptr<IHttpHandler> NewMcpHandler(const mcp::Server& server, WorkerPool& workers, const Drain* drain,
                                            metrics::Registry* metrics) {
  return std::make_unique<McpEndpoint>(server, workers, drain, metrics);
}

std::unique_ptr<IHttpHandler> NewMetricsHandler(const metrics::Registry& registry) {
  return std::make_unique<MetricsPage>(registry);
}

std::uint64_t limitUploadBody(std::string_view method, std::string_view raw_path) {
  auto path = DecodePath(raw_path);
  // Upload routes come first, and the dereference relies on UploadRequest being true only for a
  // path that decodes. A request to kMcpPath gets 4 << 20 = 4,194,304 bytes whatever its method.
  // An undecodable path falls to kOtherBodyLimit here and is refused with 400 by Router::Serve.
  if (UploadRequest(method, raw_path)) return *path == kFilesUploadPath ? kFilesUploadLimit : kScenarioArchiveLimit;
  if (path && *path == kMcpPath) return kMcpBodyLimit;
  return kOtherBodyLimit;
}

const Headers& CorsHeaders() {
  static const Headers headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
      {"Access-Control-Allow-Headers",
       "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization, ResponseType, X-Id, X-Password, "
       "Mcp-Session-Id, Mcp-Protocol-Version, Last-Event-ID"},
      {"Access-Control-Expose-Headers", "Content-Disposition, Mcp-Session-Id, Mcp-Protocol-Version"},
  };
  return headers;
}

void cors::Serve(HttpRequest request, Responder responder) const {
  // Wrapped before the method is looked at, so the OPTIONS answer carries the headers as well.
  // OPTIONS never reaches the router, so it takes no drain pass and is not counted.
  Responder with_cors = responder.WithHeaders(CorsHeaders());
  if (request.method == "OPTIONS") {
    with_cors.Reply(HttpResponse{});
    return;
  }
  next_->Serve(std::move(request), std::move(with_cors));
}

namespace {

// The result is never empty, and its views point into path, which must outlive them.
// "/api/games/7/events" gives five segments: "", "api", "games", "7" and "events"; a trailing
// slash would add a sixth, empty one.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

std::optional<EventsPath> MatchEventsPath(std::string_view raw_path) {
  // Split while still encoded, so an encoded slash inside the id does not start a new segment. The
  // fixed segments are decoded one by one for the comparison; the id only has to be non-empty.
  std::vector<std::string_view> segs = Segments(raw_path);
  if (segs.size() != 5 || !segs[0].empty() || segs[3].empty()) return std::nullopt;
  auto is = [](std::string_view raw, std::string_view want) {
    std::optional<std::string> text = DecodePath(raw);
    return text && *text == want;
  };
  if (!is(segs[1], "api") || !is(segs[4], "events")) return std::nullopt;
  bool team = is(segs[2], "teams");
  if (!team && !is(segs[2], "games")) return std::nullopt;
  return EventsPath{.team = team, .raw_id = std::string(segs[3])};
}

HttpResponse NotFoundResponse() {
  HttpResponse r;
  r.status = 404;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = "404 page not found\n";
  return r;
}

// The handlers passed in are not owned and must outlive the router; gateway must not be null.
// Members are initialised in the order the class declares them, so hooks_ is ready when health_
// reads it.
Router::Router(const IHttpHandler* gateway, const IHttpHandler* mcp, RouterHooks hooks, const IHttpHandler* events,
               const IHttpHandler* pages)
    : hooks_(hooks),
      gateway_(gateway),
      mcp_(mcp),
      events_(events),
      pages_(pages),
      docs_(NewDocsHandler()),
      swagger_(swaggerJSON()),
      mcp_placeholder_(std::make_unique<McpPlaceholder>()),
      health_(hooks_.readiness ? std::make_unique<HealthPage>(hooks_.readiness, hooks_.drain) : nullptr) {
  if (hooks_.metrics != nullptr && hooks_.routes != nullptr) {
    std::vector<std::string> names;
    // A method with additional bindings has a route for each, so its name can occur here more than
    // once.
    for (const Route& r : hooks_.routes->Routes()) names.push_back(r.method->name());
    rest_methods_ = metrics::MethodIndex(*hooks_.metrics, metrics::Transport::kRest, names);
  }
}

void Router::Serve(HttpRequest request, Responder responder) const {
  auto path = DecodePath(request.path);
  // Checked on the decoded path, before a pass is taken or a series chosen, so these refusals are
  // neither waited for nor counted.
  if (!path || path->find('\0') != std::string::npos || HasDotSegment(*path)) {
    responder.Reply(StatusRecordResponse(Json(), 400, Code::kInvalidArgument, "invalid request path"));
    return;
  }
  // Must come before the drain is entered, because a closed drain would refuse the probe;
  // HealthPage takes a pass itself where it needs one.
  if (health_ && (*path == kHealthzPath || *path == kReadyzPath)) {
    health_->Serve(std::move(request), std::move(responder));
    return;
  }
  std::shared_ptr<void> pass;
  if (hooks_.drain != nullptr) {
    pass = hooks_.drain->Enter();
    if (!pass) {
      // Each client gets the refusal in the form it reads: a JSON-RPC error for MCP, a status
      // record for the rest.
      HttpResponse refused = *path == kMcpPath
                                 ? McpUnavailable("Server is shutting down")
                                 : StatusRecordResponse(Json(), 503, Code::kUnavailable, "the server is shutting down");
      refused.close = true;
      responder.Reply(std::move(refused));
      return;
    }
  }
  // Uses the raw path, since MatchEventsPath has to split before decoding. Without an events
  // handler it stays false and such paths go on to the gateway.
  const bool stream = events_ != nullptr && MatchEventsPath(request.path).has_value();
  metrics::Method* series = nullptr;
  if (hooks_.routes != nullptr && *path != kMcpPath && !stream && path->starts_with("/api/")) {
    auto match = hooks_.routes->Find(request.method, request.path);
    // Requests that match no route, or only another verb's, share the one kUnknownMethod name, so
    // made-up paths cannot add series.
    series = rest_methods_.Find(match ? std::string_view(match->route->method->name()) : metrics::kUnknownMethod);
  }
  if (pass || series)
    responder = Responder(std::make_shared<Watched>(std::move(responder), std::move(pass), hooks_.drain, series));
  // The exact MCP path and the event streams are tested before the "/api/" prefix, which would
  // otherwise take them to the gateway.
  if (*path == kMcpPath) {
    (mcp_ ? mcp_ : mcp_placeholder_.get())->Serve(std::move(request), std::move(responder));
  } else if (stream) {
    events_->Serve(std::move(request), std::move(responder));
  } else if (path->starts_with("/api/")) {
    gateway_->Serve(std::move(request), std::move(responder));
  } else if (*path == "/docs") {
    HttpResponse r;
    r.status = 301;
    // The query survives the redirect: "/docs" with the query "a=1" leads to "/docs/?a=1".
    r.Set("Location", request.query.empty() ? "/docs/" : "/docs/?" + request.query);
    r.Set("Content-Type", "text/html; charset=utf-8");
    if (request.method == "GET" || request.method == "HEAD") r.body = "<a href=\"/docs/\">Moved Permanently</a>.\n\n";
    responder.Reply(std::move(r));
  } else if (path->starts_with("/docs/")) {
    docs_->Serve(std::move(request), std::move(responder));
  } else if (*path == "/swagger/doc.json") {
    swagger_->Serve(std::move(request), std::move(responder));
  } else if (pages_ != nullptr && IsPagePath(*path)) {
    pages_->Serve(std::move(request), std::move(responder));
  } else {
    responder.Reply(NotFoundResponse());
  }
}

}  // namespace quillmoor::front
