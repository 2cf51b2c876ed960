// What a handler or an interceptor step learns about the gRPC call it serves, through its
// context: the method, the incoming metadata, the peer, and the response headers it sets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"

namespace quillmoor::rpc {

// Incoming metadata with lower-case keys, in arrival order per key.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// Who made the call: a client of the gRPC port, or the HTTP front for a REST request (its
// calls carry the relay mark, relay_mark.h; an in-process front sets this itself).
enum class Transport { kGrpc, kRest };

// Per-call facts that handlers reach through the call context.
struct Call {
  std::string full_method;  // "/package.Service/Method"
  Transport transport = Transport::kGrpc;
  Metadata metadata;                                                  // incoming metadata
  std::string peer;                                                   // transport peer, "ipv4:1.2.3.4:5678"
  std::vector<std::pair<std::string, std::string>> response_headers;  // set by handlers
};

// ctx with call as its call facts (the server does this for every call; tests may too).
Context WithCall(const Context& ctx, std::shared_ptr<Call> call);
// The call facts of ctx, or nullptr outside a gRPC call.
Call* CallOf(const Context& ctx);
// The first incoming metadata value under key (lower case), if any.
const std::string* FirstMetadata(const Context& ctx, std::string_view key);
// Adds a response header (initial metadata) to the current call. A direct gRPC call gets it
// only if its method sends its head with the answer (MethodTable::Head::kWithAnswer) or never
// blocks; calls made inside the process always do.
void SetResponseHeader(const Context& ctx, std::string key, std::string value);

}  // namespace quillmoor::rpc
