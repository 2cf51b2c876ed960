// The one place where an Error meets a gRPC status. The server turns a handler's or a step's
// Error into a status at the wire (ToStatus); a client of the service turns a status back into
// an Error (FromStatus). Code and text survive the round trip unchanged.
#pragma once

#include <grpcpp/support/status.h>

#include "internal/platform/errors.h"

namespace quillmoor::rpc {

// The error's code (its own or its nearest cause's) and its full text.
grpc::Status ToStatus(const Error& err);

// Success for an OK status; otherwise an Error with the status's code and message.
Result<void> FromStatus(const grpc::Status& status);

}  // namespace quillmoor::rpc
