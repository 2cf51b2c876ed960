// The facts about the caller that handlers take from the call's metadata besides its token: the
// client's address and user agent (recorded with a sign-up's acceptances) and the password header
// of account deletion. Through the HTTP front the metadata comes from the request's headers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/admission/address.h"
#include "internal/platform/context.h"

namespace quillmoor {

struct ClientInfo {
  std::string address;     // as it arrived, trimmed; empty when no valid one came
  std::string user_agent;  // empty when none came
};

// Address: "x-real-ip" when it is a valid IPv4 or IPv6 address (no port), else the last entry of
// "x-forwarded-for" that is one, else empty. User agent: "grpcgateway-user-agent" (the browser's,
// through the front), else "user-agent" (a direct gRPC client's), else empty. Outside a call both
// are empty.
ClientInfo clientInfoFromContext(const Context& ctx);

// The first value of "x-password", or empty.
std::string passwordFromContext(const Context& ctx);

// True when text is an IPv4 or IPv6 address alone (admission/address.h).
using admission::IsIPAddress;

}  // namespace quillmoor
