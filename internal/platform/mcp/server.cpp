/*
 * Answers MCP requests in two stages. Server::Prepare checks headers, session id and body without
 * any lookup and returns a Prepared that holds either a finished Response or the parsed messages.
 * Prepared::Run first asks the revocations about the session, then hands back the finished
 * Response or passes each message to Server::Answer and joins what comes back. A refused request
 * gets an HTTP error status, while a failed call, such as one to an unknown method, is a JSON-RPC
 * error inside a 200. A Prepared may point back to its Server, which must therefore outlive it.
 */
#include "internal/platform/mcp/server.h"

#include <algorithm>
#include <exception>

#include "internal/platform/failure_log.h"
#include "internal/platform/text.h"

namespace quillmoor::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
// The revocation lookup's own bound: a stuck database must not hold the request for long.
constexpr std::chrono::seconds kRevocationTimeout{5};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives one entry per matching header line, in the order sent and without splitting at commas, so
// Prepare can count entries to refuse a repeated header. The views point into headers and hold
// only as long as it does.
std::vector<std::string_view> HeaderValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

// The media type of a Content-Type value or an Accept member, without parameters.
std::string_view Essence(std::string_view value) { return TrimSpace(value.substr(0, value.find(';'))); }

// Absent Accept takes anything. Answers are JSON only, so a client must take application/json.
bool AcceptsJson(const HeaderList& headers) {
  auto values = HeaderValues(headers, "Accept");
  if (values.empty()) return true;
  for (std::string_view value : values) {
    // For "text/html, application/json;q=0.9" the first pass sees "text/html" and cuts 10
    // characters, comma included; the second drops the parameter and the leading space and
    // matches.
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view range = Essence(value.substr(0, comma));
      if (EqualFold(range, "application/json") || EqualFold(range, "application/*") || range == "*/*") return true;
      // The last member has no comma. Without this exit npos + 1 would wrap to 0, nothing would be
      // removed and the loop would not end.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Compact, on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where the
// default handler would throw on a text that came from a tool or an error.
std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// is_number_integer covers signed and unsigned values. A null, a boolean or a number written with
// a fraction, even 1.0, is no id here.
bool ValidId(const json& id) { return id.is_string() || id.is_number_integer(); }

// Unsigned is tested first because is_number_integer is true for it too: 18446744073709551615 read
// as int64_t would go back as -1, and the client could not match the answer to its request.
// Anything that is not a valid id becomes null.
ordered_json Echo(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return nullptr;
}

// ordered_json keeps insertion order, so the members appear in the reply in the order they are set
// here. A null id is written as "id":null, not left out.
ordered_json ErrorReply(const json& id, int code, std::string message) {
  ordered_json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = Echo(id);
  reply["error"] = {{"code", code}, {"message", std::move(message)}};
  return reply;
}

ordered_json ResultReply(const json& id, ordered_json result) {
  ordered_json reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = Echo(id);
  reply["result"] = std::move(result);
  return reply;
}

Response JsonResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}
// Dump returns a std::string, an exact match for the overload above, so this call does not come
// back here through the implicit conversion from string to JSON.
Response JsonResponse(int status, const ordered_json& body) { return JsonResponse(status, Dump(body)); }

// A refusal of the whole request, as the status and a JSON-RPC error without id.
Response Refusal(int status, int code, std::string message) {
  return JsonResponse(status, ErrorReply(json(), code, std::move(message)));
}

// A missing key and an explicit null look alike in the result; callers that must tell them apart
// ask contains first, as Malformed does for id. The reference points into object or to the shared
// null, so object must outlive it.
const json& Member(const json& object, std::string_view key) {
  static const json kNone;
  auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

// Takes any JSON value, because Prepare calls it on batch members that Malformed has not yet seen.
bool IsMethod(const json& message, std::string_view method) {
  if (!message.is_object()) return false;
  const json& m = Member(message, "method");
  return m.is_string() && m.get_ref<const std::string&>() == method;
}

// The error answer to a message that is not JSON-RPC 2.0, or nothing when it is one.
std::optional<ordered_json> Malformed(const json& message) {
  // Comes first because the lookups by key below presuppose an object.
  if (!message.is_object()) return ErrorReply(json(), kInvalidRequest, "Invalid Request: a message must be an object");
  const bool has_id = message.contains("id");
  const json& id = Member(message, "id");
  // A usable id is sent back even when another part of the message is wrong, so the client can
  // tell which request failed.
  const json echo = has_id && ValidId(id) ? id : json();
  const json& version = Member(message, "jsonrpc");
  if (!version.is_string() || version.get_ref<const std::string&>() != "2.0") {
    return ErrorReply(echo, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (has_id && !ValidId(id)) {
    return ErrorReply(json(), kInvalidRequest, "Invalid Request: id must be a string or an integer");
  }
  // A method makes the message a request, or a notification when there is no id; both pass the
  // same checks.
  if (message.contains("method")) {
    if (!Member(message, "method").is_string()) {
      return ErrorReply(echo, kInvalidRequest, "Invalid Request: method must be a string");
    }
    if (message.contains("result") || message.contains("error")) {
      return ErrorReply(echo, kInvalidRequest, "Invalid Request: a request carries no result or error");
    }
    // An explicit "params": null is refused here, so a null seen later by Answer means the member
    // was absent. An array passes, as JSON-RPC allows it, and is turned down in Answer for
    // requests.
    if (message.contains("params")) {
      const json& params = Member(message, "params");
      if (!params.is_object() && !params.is_array()) {
        return ErrorReply(echo, kInvalidRequest, "Invalid Request: params must be an object or an array");
      }
    }
    return std::nullopt;
  }
  // A client's answer to a request of ours: an id and exactly one of result and error.
  if (has_id && (message.contains("result") != message.contains("error"))) return std::nullopt;
  return ErrorReply(echo, kInvalidRequest, "Invalid Request: neither a request, a notification nor a response");
}

}  // namespace

bool SupportedProtocolVersion(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) != std::end(kProtocolVersions);
}

Server::Server(ServerInfo info, std::vector<Tool> tools, SessionCodec sessions, ISessionRevocations* revocations)
    : info_(std::move(info)), tools_(std::move(tools)), sessions_(sessions), revocations_(revocations) {
  // Starts as an array so that a server without tools lists [] and not null. The loop reads tools_
  // because the parameter has already been moved from.
  ordered_json list = ordered_json::array();
  for (const Tool& t : tools_) {
    ordered_json entry;
    entry["name"] = t.name;
    entry["description"] = t.description;
    entry["inputSchema"] = t.inputSchema;
    list.push_back(std::move(entry));
  }
  tools_list_["tools"] = std::move(list);
}

// Each failed check returns a Prepared with the refusal inside, so callers run every outcome the
// same way. The order decides which error a request with several faults gets: method, repeated
// headers, size, media types, JSON, message form, then session and version.
Prepared Server::Prepare(const Request& request) const {
  const bool is_delete = request.method == "DELETE";
  if (request.method != "POST" && !is_delete) {
    Response r = Refusal(405, kTransportError, "Method not allowed: this endpoint takes POST and DELETE");
    r.headers.emplace_back("Allow", "POST, DELETE");
    return Prepared(std::move(r));
  }
  auto session_ids = HeaderValues(request.headers, kSessionHeader);
  auto versions = HeaderValues(request.headers, kVersionHeader);
  if (session_ids.size() > 1)
    return Prepared(Refusal(400, kTransportError, "Bad Request: more than one Mcp-Session-Id"));
  if (versions.size() > 1) {
    return Prepared(Refusal(400, kTransportError, "Bad Request: more than one MCP-Protocol-Version"));
  }
  // Filled by check_session and read by of_session and by the choice of version below. It stays
  // empty when no session was named or when the request is an initialize.
  std::optional<std::string> session_version;
  auto check_session = [&]() -> std::optional<Response> {
    if (session_ids.empty()) return std::nullopt;
    // Proves only that the id was made under this key and is within its lifetime. Whether it was
    // revoked needs a lookup that may wait, which is left to Run.
    session_version = sessions_.Check(session_ids.front());
    if (!session_version) return Refusal(404, kSessionNotFound, "Session not found");
    return std::nullopt;
  };
  // A request of a checked session looks it up among the revocations when it runs.
  auto of_session = [&](Prepared prepared, bool revoke) {
    if (revocations_ != nullptr && session_version) {
      // A Prepared made from a finished Response has no server, but CheckSession reaches the
      // revocations through it. Without revocations session_ stays empty, so the session adds
      // nothing to MayBlock.
      prepared.server_ = this;
      // Copied because session_ids holds views into the request, which may be gone by the time a
      // worker calls Run.
      prepared.session_ = std::string(session_ids.front());
      prepared.revoke_ = revoke;
    }
    return prepared;
  };
  auto check_version = [&]() -> std::optional<Response> {
    if (versions.empty() || SupportedProtocolVersion(versions.front())) return std::nullopt;
    std::string list;
    for (std::string_view v : kProtocolVersions) list.append(list.empty() ? "" : ", ").append(v);
    return Refusal(400, kTransportError,
                   "Bad Request: unsupported protocol version " + std::string(versions.front()) +
                       " (supported versions: " + list + ")");
  };

  if (is_delete) {
    if (session_ids.empty()) return Prepared(Refusal(400, kTransportError, "Bad Request: Mcp-Session-Id is required"));
    if (auto refused = check_session()) return Prepared(std::move(*refused));
    if (auto refused = check_version()) return Prepared(std::move(*refused));
    // The 200 is made in advance; Run gives it out only if CheckSession does not refuse first.
    return of_session(Prepared(Response{.status = 200, .headers = {}, .body = {}}), true);
  }

  if (request.body_too_large) return Prepared(Refusal(413, kTransportError, "Request body too large"));
  auto types = HeaderValues(request.headers, "Content-Type");
  // Exactly one header is required, so none and two are both refused. "application/json;
  // charset=utf-8" passes because Essence cuts the parameter off.
  if (types.size() != 1 || !EqualFold(Essence(types.front()), "application/json")) {
    return Prepared(Refusal(415, kTransportError, "Unsupported Media Type: Content-Type must be application/json"));
  }
  if (!AcceptsJson(request.headers)) {
    return Prepared(Refusal(406, kTransportError, "Not Acceptable: the client must accept application/json"));
  }

  // With exceptions off, bad JSON comes back as a discarded value, which the next line tests.
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return Prepared(Refusal(400, kParseError, "Parse error"));

  std::vector<json> messages;
  const bool batch = body.is_array();
  if (batch) {
    if (body.empty()) return Prepared(Refusal(400, kInvalidRequest, "Invalid Request: an empty batch"));
    if (body.size() > kMaxBatch) {
      return Prepared(Refusal(400, kInvalidRequest,
                              "Invalid Request: a batch holds at most " + std::to_string(kMaxBatch) + " messages"));
    }
    // Refuses the whole batch, and must run before the messages are moved out of body. Run has
    // room for one new session id per response.
    for (const json& m : body) {
      if (IsMethod(m, "initialize")) {
        return Prepared(Refusal(400, kInvalidRequest, "Invalid Request: initialize must be sent alone"));
      }
    }
    messages.assign(std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
  } else {
    // A lone malformed message fails the request with 400. Members of a batch are not checked
    // here: Answer gives each bad one its own error, and the others still run.
    if (auto bad = Malformed(body)) return Prepared(JsonResponse(400, *bad));
    messages.push_back(std::move(body));
  }

  // initialize opens a new session whatever the request carries; everything else is checked
  // against the session and version it names.
  std::string version(kBatchProtocolVersion);
  // Looking at the front message is enough: a batch is not empty here and holds no initialize, and
  // otherwise there is just one message.
  if (!IsMethod(messages.front(), "initialize")) {
    if (auto refused = check_session()) return Prepared(std::move(*refused));
    if (auto refused = check_version()) return Prepared(std::move(*refused));
    // The header decides first, then the version in the session id, then the default. A batch with
    // neither header nor session counts as 2025-03-26 and passes the check below; in a session of
    // 2025-06-18 without the header it is refused.
    if (!versions.empty()) {
      version = versions.front();
    } else if (session_version) {
      version = *session_version;
    }
  }
  if (batch && version != kBatchProtocolVersion) {
    return Prepared(
        Refusal(400, kInvalidRequest, "Invalid Request: protocol version " + version + " takes no batches"));
  }
  // Must be worked out before messages is moved in the return below. A tools/call without an id
  // does not count, since Answer drops it before any tool is reached.
  bool runs_tools = std::any_of(messages.begin(), messages.end(),
                                [](const json& m) { return IsMethod(m, "tools/call") && m.contains("id"); });
  return of_session(Prepared(this, std::move(messages), batch, std::move(version), runs_tools), false);
}

// Lets the request go on only when the lookup worked and did not find the session. If the lookup
// itself fails the answer is 503, not 404, so the client can retry with the same session instead
// of opening a new one.
std::optional<Response> Prepared::CheckSession(const Context& ctx) {
  if (session_.empty()) return std::nullopt;
  ISessionRevocations& revocations = *server_->revocations_;
  const std::string key = SessionCodec::RevocationKey(session_);
  const Context bounded = ctx.WithTimeout(kRevocationTimeout);
  Result<bool> revoked = revocations.IsRevoked(bounded, key);
  // Two questions in one value: whether the lookup worked, and what it found. As this comes before
  // the revocation, a DELETE for a session already recorded as ended gets 404.
  if (revoked && *revoked) return Refusal(404, kSessionNotFound, "Session not found");
  if (revoked && revoke_) {
    if (auto done = revocations.Revoke(bounded, key, SessionCodec::ExpiresAt(session_)); done) return std::nullopt;
  }
  if (revoked) return std::nullopt;
  Response r = Refusal(503, kTransportError, "Service unavailable: the session could not be checked");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

Response Prepared::Run(const Context& ctx, const metrics::MethodIndex* tools) {
  // Comes before ready_ is looked at, because the 200 of a DELETE is a ready answer too and must
  // not go out for a revoked session.
  if (auto refused = CheckSession(ctx)) return std::move(*refused);
  if (ready_) return std::move(*ready_);
  try {
    std::string session_id;
    std::vector<std::string> answers;
    // Messages run one after the other in the order sent, and the answers keep that order. Those
    // that want no answer add nothing, so a batch of three with one notification yields two.
    for (const json& message : messages_) {
      if (auto answer = server_->Answer(ctx, message, batch_, &session_id, tools))
        answers.push_back(std::move(*answer));
    }
    if (answers.empty()) return Response{.status = 202, .headers = {}, .body = {}};
    std::string body;
    if (batch_) {
      // As the array's dump: the answers, comma-separated, in brackets.
      body = "[";
      for (std::size_t i = 0; i < answers.size(); ++i) body.append(i > 0 ? "," : "").append(answers[i]);
      body += "]";
    } else {
      // Outside a batch there is one message, so the front is the only answer.
      body = std::move(answers.front());
    }
    Response r = JsonResponse(200, std::move(body));
    // Set only by a successful initialize; other calls and a failed initialize leave it empty and
    // the header out.
    if (!session_id.empty()) r.headers.emplace_back(std::string(kSessionHeader), session_id);
    return r;
  } catch (const std::exception&) {
    // Every value is type-checked before use; this is a fault of ours, answered as one.
    return Refusal(500, kInternalError, "Internal error");
  }
}

Response Server::Handle(const Context& ctx, const Request& request) const { return Prepare(request).Run(ctx); }

std::optional<std::string> Server::Answer(const Context& ctx, const json& message, bool in_batch,
                                          std::string* session_id, const metrics::MethodIndex* tools) const {
  // Lone messages passed this in Prepare, but for batch members it is the first check. The get_ref
  // on method below depends on it, as get_ref throws on a value of another type.
  if (auto bad = Malformed(message)) return Dump(*bad);
  if (!message.contains("method") || !message.contains("id")) return std::nullopt;  // nothing asks for an answer
  const json& id = Member(message, "id");
  const std::string& method = Member(message, "method").get_ref<const std::string&>();
  const json& params = Member(message, "params");
  if (!params.is_null() && !params.is_object())
    return Dump(ErrorReply(id, kInvalidParams, "Invalid params: params must be an object"));

  if (method == "initialize") {
    if (in_batch) return Dump(ErrorReply(id, kInvalidRequest, "Invalid Request: initialize must be sent alone"));
    std::string negotiated;
    ordered_json result = Initialize(params, &negotiated);
    // An empty negotiated is how Initialize reports a missing or non-string protocolVersion.
    if (negotiated.empty())
      return Dump(ErrorReply(id, kInvalidParams, "Invalid params: protocolVersion must be a string"));
    // The id is handed to Run only once it was issued, so an error answer does not carry a session
    // header.
    auto issued = sessions_.Issue(negotiated);
    if (!issued) return Dump(ErrorReply(id, kInternalError, "Internal error: " + issued.error().Text()));
    *session_id = std::move(*issued);
    return Dump(ResultReply(id, std::move(result)));
  }
  if (method == "ping") return Dump(ResultReply(id, ordered_json::object()));
  if (method == "tools/list") return Dump(ResultReply(id, tools_list_));
  if (method == "tools/call") return CallTool(ctx, id, params, tools);
  return Dump(ErrorReply(id, kMethodNotFound, "Method not found: " + method));
}

// Agrees on a version and leaves *negotiated untouched when none was asked for as a string. A
// client asking for 2025-06-18 gets it back; one asking for 2099-01-01 is offered 2025-11-25, the
// first of the list.
ordered_json Server::Initialize(const json& params, std::string* negotiated) const {
  // The conditional yields a copy whose life the reference extends to the end of the function, so
  // wanted below stays valid.
  const json& asked = params.is_object() ? Member(params, "protocolVersion") : json();
  if (!asked.is_string()) return {};
  const std::string& wanted = asked.get_ref<const std::string&>();
  *negotiated = SupportedProtocolVersion(wanted) ? wanted : std::string(kProtocolVersions[0]);
  ordered_json result;
  result["protocolVersion"] = *negotiated;
  // listChanged is false because the list is built once in the constructor and does not change
  // afterwards.
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = {{"name", info_.name}, {"version", info_.version}};
  result["instructions"] = info_.instructions;
  return result;
}

std::string Server::CallTool(const Context& ctx, const json& id, const json& params,
                             const metrics::MethodIndex* tools) const {
  // Taken before the parameters are checked, so refused calls are timed as well.
  const auto started = Context::Clock::now();
  const json& name = params.is_object() ? Member(params, "name") : json();
  metrics::Method* series = tools ? tools->Find(name.is_string() ? std::string_view(name.get_ref<const std::string&>())
                                                                 : metrics::kUnknownMethod)
                                  : nullptr;
  // Each return goes through here, so a call is recorded once, with its outcome. The reply is
  // built before the call, so the time includes writing it.
  auto answered = [&](int outcome, std::string reply) {
    if (series) series->Record(outcome, Context::Clock::now() - started);
    return reply;
  };
  if (!params.is_object()) {
    return answered(kInvalidParams, Dump(ErrorReply(id, kInvalidParams, "Invalid params: tools/call needs params")));
  }
  if (!name.is_string())
    return answered(kInvalidParams, Dump(ErrorReply(id, kInvalidParams, "Invalid params: name must be a string")));
  const std::string& wanted = name.get_ref<const std::string&>();
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == wanted; });
  if (tool == tools_.end())
    return answered(kInvalidParams, Dump(ErrorReply(id, kInvalidParams, "Unknown tool: " + wanted)));
  ToolResult out;
  try {
    out = tool->handler(ctx, Member(params, "arguments"));
  } catch (const std::exception&) {
    // The exception's text is kept out of the reply; the client sees only the general message.
    return answered(kInternalError, Dump(ErrorReply(id, kInternalError, "Internal error")));
  }
  // A failure reported by the tool is still a JSON-RPC result, with isError true, so that the
  // agent can read its text. Only unusable parameters, an unknown tool and an exception become
  // JSON-RPC errors.
  if (out.isError) {
    if (out.cause) (void)ProcessFailures().Note("mcp " + wanted, *out.cause);
    if (series) series->RecordServiceError();
  }
  const int outcome = out.isError ? metrics::kMcpToolError : metrics::kMcpOk;
  // ResultReply of {"content": [{"type": "text", "text": …}], "isError": …}, byte for byte,
  // without copying the text into a tree to escape it there.
  std::string reply =
      "{\"jsonrpc\":\"2.0\",\"id\":" + Dump(Echo(id)) + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
  // written wins over text when both are set. The fallback below adds a complete string of its
  // own, so it counts on a failed AppendValidJsonString having left reply as it was.
  if (out.written) {
    out.written->AppendTo(reply);
  } else if (!AppendValidJsonString(reply, out.text)) {
    reply += Dump(ordered_json(out.text));  // not valid UTF-8: replaced as the tree's dump replaces it
  }
  // Closes the text item and the content array; the two braces at the end close result and the
  // reply.
  reply += "}],\"isError\":";
  reply += out.isError ? "true" : "false";
  reply += "}}";
  return answered(outcome, std::move(reply));
}

std::vector<std::string> Server::ToolNames() const {
  std::vector<std::string> names;
  for (const Tool& t : tools_) names.push_back(t.name);
  return names;
}

}  // namespace quillmoor::mcp
