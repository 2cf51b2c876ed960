// The protobuf library's own log lines (one for each message that a client sends with invalid
// UTF-8 in a text field, say) written through the system log: dated like every other line, and
// at most one a second, so that no client can flood the log through them.
#pragma once

namespace quillmoor::rpc {

// Installs the handler for the whole process; call once at start-up, before any message is
// parsed (protobuf's SetLogHandler is not thread-safe).
void RouteProtobufLog();

}  // namespace quillmoor::rpc
