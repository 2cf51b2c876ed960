// Which HTTP headers become gRPC metadata on the way in, and which response metadata becomes
// HTTP headers on the way out.
//
//   in:  X-Real-IP, X-Password -> same key in lower case; Authorization -> "authorization" and
//        "grpcgateway-authorization"; the standard request headers -> "grpcgateway-<name>";
//        "Grpc-Metadata-<key>" -> "<key>"; X-Forwarded-For extended with the peer address;
//        X-Forwarded-Host (or Host); nothing else.
//   out: Content-Disposition, X-Content-Type-Options as they are; a standard header key ->
//        "grpcgateway-<Name>"; "grpc-metadata-<key>" -> "<key>"; nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quillmoor_server/front/http_types.h"
#include "internal/platform/errors.h"

namespace quillmoor::front {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The metadata of the call made for request. A value that gRPC metadata cannot carry (an
// undecodable "-bin" value, or bytes outside visible ASCII and space) is left out, except
// Authorization's, which goes on with those bytes as "?" and so fails as an invalid token.
Metadata IncomingMetadata(const HttpRequest& request);

// The most metadata one call may carry, in gRPC's own measure (CallMetadataSize). The gRPC
// server must take at least this much (GRPC_ARG_MAX_METADATA_SIZE; main.cpp sets it), and
// the gateway's channel takes answers with as much. Twice the front's head limit (kHeadLimit):
// a head becomes metadata of about its own size, except Authorization, which is sent on
// twice. A request whose metadata would still be larger is refused 431 before any call, so
// that no HTTP input reaches the limit of the connection every REST caller shares (gRPC
// resets that whole connection on repeated offences).
inline constexpr int kMaxMetadataBytes = 128 * 1024;

// The metadata of a call of full_method as gRPC counts it against its limit: name + value + 32
// bytes per entry (HPACK's measure), binary values in their Base64 form, and room for the
// entries gRPC adds itself (:path, :authority, te, user-agent and the like).
std::size_t CallMetadataSize(const Metadata& md, std::string_view full_method);

// Adds the response headers that header metadata of a call gives.
void AddOutgoingHeaders(const Metadata& header_metadata, HttpResponse& response);

}  // namespace quillmoor::front
