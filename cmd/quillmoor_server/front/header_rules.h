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

#include <string>
#include <utility>
#include <vector>

#include "cmd/quillmoor_server/front/http_types.h"
#include "internal/platform/errors.h"

namespace quillmoor::front {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The metadata of the call made for request. A value that gRPC metadata cannot carry (an
// undecodable "-bin" value, or bytes outside printable ASCII) is an InvalidArgument error.
Result<Metadata> IncomingMetadata(const HttpRequest& request);

// Adds the response headers that header metadata of a call gives.
void AddOutgoingHeaders(const Metadata& header_metadata, HttpResponse& response);

}  // namespace quillmoor::front
