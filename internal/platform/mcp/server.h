// The MCP server side of the streamable HTTP transport, with JSON-RPC 2.0 over it, for a server
// that offers tools and nothing else. Every answer is one application/json body; the server
// never opens a stream of its own (GET is 405), and keeps nothing between requests: sessions
// are self-contained ids (session.h), so any process with the same key serves any request.
//
//   POST ─► checks (media types, session id, protocol version) ─► parse one message or a batch
//        ─► Prepared ─► Run: initialize / ping / tools/list / tools/call per request
//        ─► 200 with the answer(s), or 202 with no body when nothing asked for an answer
//   DELETE with a valid session id ─► the session revoked ─► 200
//
// With revocations, every request that names a session is checked against them (one lookup),
// so a session ended by DELETE is unknown (404) to every process; such requests may block.
//
// The server is built once and then only read: one instance serves every thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/mcp/session.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/shared_text.h"

namespace quillmoor::mcp {

// The protocol versions served, newest first; a client asking for another gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The version assumed for a request that names none and belongs to no session; also the only
// version whose requests may come as JSON-RPC batches.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";
// The most messages one batch may hold: they are answered one after the other.
inline constexpr std::size_t kMaxBatch = 100;

bool SupportedProtocolVersion(std::string_view version);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Transport-level refusals (bad headers, wrong method) and an unknown session.
inline constexpr int kTransportError = -32000;
inline constexpr int kSessionNotFound = -32001;

// What a tool call answers: one text item; isError marks a failure told to the agent, and cause
// is the error behind it, if any (the server logs one that a dependency caused).
struct ToolResult {
  std::string text;
  bool isError = false;
  std::optional<Error> cause = std::nullopt;
  // The text already written as a JSON string (quotes included), in place of text: a long
  // answer kept written goes into the reply without being escaped anew.
  std::optional<SharedText> written = std::nullopt;
};

struct Tool {
  std::string name;
  std::string description;
  nlohmann::ordered_json inputSchema;
  // Gets the call's arguments as sent (any JSON value; null when absent). Must not throw; an
  // exception is answered as an internal error.
  std::function<ToolResult(const Context& ctx, const nlohmann::json& arguments)> handler;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The HTTP request as the transport needs it; header names in any letter case.
struct Request {
  std::string method;
  HeaderList headers;
  std::string body;
  bool body_too_large = false;  // the front refused to read the body
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
};

class Server;

// A checked and parsed request, ready to run. Running may wait (a tool or the revocation check
// waits on the database), so a caller on an I/O thread hands a Prepared that MayBlock() to a
// worker.
class Prepared {
 public:
  bool MayBlock() const { return runs_tools_ || !session_.empty(); }
  // The answer; ctx reaches every tool call. Call once. Each tool call is counted in tools, if
  // given, under its tool's name (metrics::kUnknownMethod for a name that is none).
  Response Run(const Context& ctx, const metrics::MethodIndex* tools = nullptr);

 private:
  friend class Server;
  explicit Prepared(Response ready) : ready_(std::move(ready)) {}
  Prepared(const Server* server, std::vector<nlohmann::json> messages, bool batch, std::string version, bool runs_tools)
      : server_(server),
        messages_(std::move(messages)),
        batch_(batch),
        version_(std::move(version)),
        runs_tools_(runs_tools) {}

  std::optional<Response> ready_;
  // The session to look up among the revocations before anything else (empty: none), and
  // whether to revoke it then (DELETE).
  std::string session_;
  bool revoke_ = false;
  // The refusal of a revoked session, or nothing when the request may go on.
  std::optional<Response> CheckSession(const Context& ctx);

  const Server* server_ = nullptr;
  std::vector<nlohmann::json> messages_;
  bool batch_ = false;
  std::string version_;  // the request's protocol version
  bool runs_tools_ = false;
};

class Server {
 public:
  // Tools are listed in the order given; names must differ. revocations, if given, must outlive
  // the server; without them a DELETE ends nothing.
  Server(ServerInfo info, std::vector<Tool> tools, SessionCodec sessions, ISessionRevocations* revocations = nullptr);

  Prepared Prepare(const Request& request) const;
  // The names of the tools, in their order.
  std::vector<std::string> ToolNames() const;
  // Prepare and Run on the calling thread.
  Response Handle(const Context& ctx, const Request& request) const;

 private:
  friend class Prepared;
  // The answer to one message (an object) as JSON text, or nothing for a notification or a
  // client's response.
  std::optional<std::string> Answer(const Context& ctx, const nlohmann::json& message, bool in_batch,
                                    std::string* session_id, const metrics::MethodIndex* tools) const;
  nlohmann::ordered_json Initialize(const nlohmann::json& params, std::string* negotiated) const;
  // A tool's answer, its text item written straight into the reply (a story's text is large).
  std::string CallTool(const Context& ctx, const nlohmann::json& id, const nlohmann::json& params,
                       const metrics::MethodIndex* tools) const;

  ServerInfo info_;
  std::vector<Tool> tools_;
  nlohmann::ordered_json tools_list_;  // the tools/list result, made once
  SessionCodec sessions_;
  ISessionRevocations* revocations_;
};

}  // namespace quillmoor::mcp
