// gRPC-core's own log lines (a transport error, a failed handshake) written through the system
// log: dated like every other line, and at most one a second, so that no client can flood the
// log through them.
#pragma once

namespace quillmoor::rpc {

// Installs the handler for the whole process; call once at start-up, before any gRPC object.
void RouteGrpcLog();

}  // namespace quillmoor::rpc
