// The byte-level pieces of the SMTP dialogue (RFC 5321), kept apart from the connection so
// they can be checked on their own: replies, the data transparency, the PLAIN response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor::smtp {

// A server's reply: its three-digit code and its text, the lines of a multi-line reply joined
// by "\n" (codes and separators removed).
struct Reply {
  int code = 0;
  std::string text;
  std::size_t consumed = 0;  // bytes of the input the reply took, line ends included
};

// The most a reply may take; a server that sends more is refused.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Reads one complete reply from the front of in: nullopt when more bytes are needed, an
// error when the bytes are not a reply (or a reply outgrows kMaxReplyBytes).
Result<std::optional<Reply>> ParseReply(std::string_view in);

// The error a reply with an unexpected code stands for: "<code> <text>".
Error ReplyError(const Reply& reply);

// SMTP data transparency (RFC 5321 4.5.2) as a stream: every bare LF goes out as CR LF and a
// dot that starts a line is doubled. Close adds a line break when the data does not end with
// one, then the line with the single dot.
class DotWriter {
 public:
  void Write(std::string_view data, std::string& out);
  void Close(std::string& out);

 private:
  bool line_start_ = true;
  char prev_ = '\0';
};

// The initial response of AUTH PLAIN (RFC 4616): base64 of identity NUL user NUL password.
std::string PlainInitialResponse(std::string_view identity, std::string_view user, std::string_view password);

}  // namespace quillmoor::smtp
