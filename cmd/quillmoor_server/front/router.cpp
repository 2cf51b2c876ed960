#include "cmd/quillmoor_server/front/router.h"

#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "internal/platform/context.h"

namespace quillmoor::front {
namespace {

const JsonMarshaler& Json() {
  static const JsonMarshaler json(JsonWriteOptions{.emit_unpopulated = true});
  return json;
}

// A path with "." or ".." segments means something else to every proxy and file server on the
// way; none of the routes has one, so it is refused rather than resolved.
bool HasDotSegment(std::string_view path) {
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

class McpPlaceholder final : public IHttpHandler {
 public:
  void Serve(HttpRequest, Responder responder) const override {
    responder.Reply(StatusRecordResponse(Json(), 501, Code::kUnimplemented, "MCP endpoint is not available"));
  }
};

HttpResponse FromMcp(mcp::Response in) {
  HttpResponse out;
  out.status = in.status;
  out.headers.reserve(in.headers.size());
  for (auto& [name, value] : in.headers) out.headers.push_back(Header{std::move(name), std::move(value)});
  out.body = std::move(in.body);
  return out;
}

class McpEndpoint final : public IHttpHandler {
 public:
  McpEndpoint(const mcp::Server& server, WorkerPool& workers) : server_(server), workers_(workers) {}

  void Serve(HttpRequest request, Responder responder) const override {
    mcp::Request in;
    in.method = std::move(request.method);
    in.headers.reserve(request.headers.size());
    for (auto& h : request.headers) in.headers.emplace_back(std::move(h.name), std::move(h.value));
    in.body = std::move(request.body);
    in.body_too_large = request.body_too_large;
    auto prepared = std::make_shared<mcp::Prepared>(server_.Prepare(in));
    if (!prepared->RunsTools()) {
      responder.Reply(FromMcp(prepared->Run(Context())));
      return;
    }
    std::shared_ptr<CancelSource> gone;
    Context ctx = Context().WithCancel(&gone);
    responder.OnCancel([gone] { gone->Cancel(); });
    if (!workers_.Submit([prepared, ctx, responder] { responder.Reply(FromMcp(prepared->Run(ctx))); })) {
      HttpResponse busy;
      busy.status = 503;
      busy.Set("Content-Type", "application/json");
      busy.Set("Retry-After", "1");
      busy.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Server busy, try again"}})";
      responder.Reply(std::move(busy));
    }
  }

 private:
  const mcp::Server& server_;
  WorkerPool& workers_;
};

}  // namespace

std::unique_ptr<IHttpHandler> NewMcpHandler(const mcp::Server& server, WorkerPool& workers) {
  return std::make_unique<McpEndpoint>(server, workers);
}

std::uint64_t limitUploadBody(std::string_view method, std::string_view raw_path) {
  if (method == "POST") {
    auto path = DecodePath(raw_path);
    if (path && *path == kFilesUploadPath) return kFilesUploadLimit;
    if (path && *path == kScenarioArchivePath) return kScenarioArchiveLimit;
  }
  if (auto path = DecodePath(raw_path); path && *path == kMcpPath) return kMcpBodyLimit;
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
  Responder with_cors = responder.WithHeaders(CorsHeaders());
  if (request.method == "OPTIONS") {
    with_cors.Reply(HttpResponse{});
    return;
  }
  next_->Serve(std::move(request), std::move(with_cors));
}

HttpResponse NotFoundResponse() {
  HttpResponse r;
  r.status = 404;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = "404 page not found\n";
  return r;
}

Router::Router(const IHttpHandler* gateway, const IHttpHandler* mcp)
    : gateway_(gateway),
      mcp_(mcp),
      docs_(NewDocsHandler()),
      swagger_(swaggerJSON()),
      mcp_placeholder_(std::make_unique<McpPlaceholder>()) {}

void Router::Serve(HttpRequest request, Responder responder) const {
  auto path = DecodePath(request.path);
  if (!path || path->find('\0') != std::string::npos || HasDotSegment(*path)) {
    responder.Reply(StatusRecordResponse(Json(), 400, Code::kInvalidArgument, "invalid request path"));
    return;
  }
  if (*path == kMcpPath) {
    (mcp_ ? mcp_ : mcp_placeholder_.get())->Serve(std::move(request), std::move(responder));
  } else if (path->starts_with("/api/")) {
    gateway_->Serve(std::move(request), std::move(responder));
  } else if (*path == "/docs") {
    HttpResponse r;
    r.status = 301;
    r.Set("Location", request.query.empty() ? "/docs/" : "/docs/?" + request.query);
    r.Set("Content-Type", "text/html; charset=utf-8");
    if (request.method == "GET" || request.method == "HEAD") r.body = "<a href=\"/docs/\">Moved Permanently</a>.\n\n";
    responder.Reply(std::move(r));
  } else if (path->starts_with("/docs/")) {
    docs_->Serve(std::move(request), std::move(responder));
  } else if (*path == "/swagger/doc.json") {
    swagger_->Serve(std::move(request), std::move(responder));
  } else {
    responder.Reply(NotFoundResponse());
  }
}

}  // namespace quillmoor::front
