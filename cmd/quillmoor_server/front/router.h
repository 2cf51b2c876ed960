// What stands in front of the gateway on port 8090:
//
//   cors ─► Router ─┬─ "/api/mcp"          the MCP endpoint (exact path)
//                   ├─ "/api/games/{id}/events", "/api/teams/{id}/events"  the event streams
//                   ├─ "/api/"...          the REST gateway (body limits: limitUploadBody)
//                   ├─ "/docs/"...         Swagger UI; "/docs" redirects to "/docs/"
//                   ├─ "/swagger/doc.json" the OpenAPI document (exact path)
//                   ├─ "/", "/games/{id}", "/team-story/{id}", "/app/"...  the web pages (pages.h)
//                   ├─ "/healthz"          the process serves: 200 (exact path)
//                   ├─ "/readyz"           200 when the readiness says ready, else 503 and why
//                   └─ anything else       plain-text 404
//
// Around the routes (RouterHooks): every request holds a pass of the server's drain until it is
// answered, so that a stopping server waits for it and refuses what comes after; REST calls are
// counted per method of the route table and HTTP status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "internal/platform/drain.h"
#include "internal/platform/mcp/server.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/readiness/readiness.h"
#include "internal/platform/worker_pool.h"

namespace quillmoor::front {

inline constexpr std::uint64_t kFilesUploadLimit = 89'480'536;      // Base64 of 64 MiB, plus 2 KiB of JSON
inline constexpr std::uint64_t kScenarioArchiveLimit = 33'554'432;  // the largest accepted archive
// Every other body: nothing this API takes comes close; bodies are held whole in memory.
inline constexpr std::uint64_t kOtherBodyLimit = 68'157'440;
// An MCP message is a tool call with a few texts: 4 MiB leaves room for long answers and keeps
// a parsed body (several times its size as JSON values) small.
inline constexpr std::uint64_t kMcpBodyLimit = 4 << 20;
inline constexpr std::string_view kMcpPath = "/api/mcp";

// The largest body the server reads for a request of this method and raw path: the two upload
// routes have their own limits for POST on the exact path.
std::uint64_t limitUploadBody(std::string_view method, std::string_view raw_path);

// The event stream a raw request path names: whose, and the id segment as sent (still encoded).
struct EventsPath {
  bool team = false;
  std::string raw_id;
};
std::optional<EventsPath> MatchEventsPath(std::string_view raw_path);

// The four CORS headers of every answer.
const Headers& CorsHeaders();

// Adds the CORS headers to every answer and answers OPTIONS itself, for every path.
class cors final : public IHttpHandler {
 public:
  explicit cors(const IHttpHandler* next) : next_(next) {}
  void Serve(HttpRequest request, Responder responder) const override;

 private:
  const IHttpHandler* next_;
};

// What the router adds around the routes; each is optional.
struct RouterHooks {
  // Once it is closed, new requests are answered 503 and the connection closed; the answers to
  // requests taken before close their connections too.
  Drain* drain = nullptr;
  // REST calls are counted in metrics, per method of routes (the gateway's table).
  const RouteTable* routes = nullptr;
  metrics::Registry* metrics = nullptr;
  // What "/readyz" answers; without it the path is not served. The two health paths answer
  // while the drain is closed too (not ready, for "/readyz"), so that probes see the stop.
  readiness::Readiness* readiness = nullptr;
};

inline constexpr std::string_view kHealthzPath = "/healthz";
inline constexpr std::string_view kReadyzPath = "/readyz";

class Router final : public IHttpHandler {
 public:
  // mcp may be null until the MCP endpoint exists; the path then has a placeholder answer.
  // Without events, the event stream paths go to the gateway (which knows none of them).
  // Without pages, their paths keep the plain 404.
  Router(const IHttpHandler* gateway, const IHttpHandler* mcp, RouterHooks hooks = {},
         const IHttpHandler* events = nullptr, const IHttpHandler* pages = nullptr);
  void Serve(HttpRequest request, Responder responder) const override;

 private:
  RouterHooks hooks_;
  metrics::MethodIndex rest_methods_;
  const IHttpHandler* gateway_;
  const IHttpHandler* mcp_;
  const IHttpHandler* events_;
  const IHttpHandler* pages_;
  std::unique_ptr<IHttpHandler> docs_;
  std::unique_ptr<IHttpHandler> swagger_;
  std::unique_ptr<IHttpHandler> mcp_placeholder_;
  std::unique_ptr<IHttpHandler> health_;
};

// The MCP endpoint on server. Answers that need no tool are made on the calling (I/O) thread;
// tool calls, which wait on the database, run on workers, under a context that ends when the
// client goes away (and when drain, if given, is cancelled). A full worker queue is answered
// 503 at once. With metrics, every tool call is counted per tool.
std::unique_ptr<IHttpHandler> NewMcpHandler(const mcp::Server& server, WorkerPool& workers,
                                            const Drain* drain = nullptr, metrics::Registry* metrics = nullptr);

// GET /metrics: the registry's text exposition; anything else 404 (405 for another method).
std::unique_ptr<IHttpHandler> NewMetricsHandler(const metrics::Registry& registry);

// Swagger UI under "/docs/" and the OpenAPI document (swaggerJSON), from the embedded files.
std::unique_ptr<IHttpHandler> NewDocsHandler();
std::unique_ptr<IHttpHandler> swaggerJSON();

// The Content-Type of an embedded file by its name's extension.
std::string_view TypeByExtension(std::string_view name);

// The plain-text 404 of the router.
HttpResponse NotFoundResponse();

}  // namespace quillmoor::front
