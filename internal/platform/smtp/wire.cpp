/*
 * Turns server bytes into replies and outgoing mail data into its wire form, without touching a
 * connection. ParseReply keeps no state, so a caller that gets nullopt passes the same bytes again
 * with more added, then drops the consumed count once a reply is complete. DotWriter does carry
 * state from one Write to the next, until Close resets it.
 */
#include "internal/platform/smtp/wire.h"

#include <cstdio>

#include "internal/platform/text.h"

namespace quillmoor::smtp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::optional<Reply>> ParseReply(std::string_view in) {
  Reply reply;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) {
      // An unfinished line counts against the limit too, so a server that sends no line end cannot
      // make the caller collect bytes without bound.
      if (in.size() > kMaxReplyBytes) return Fail("smtp: reply too long");
      return std::optional<Reply>();
    }
    if (nl + 1 > kMaxReplyBytes) return Fail("smtp: reply too long");
    std::string_view line = in.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;

    // "ddd text", "ddd-text" (more lines follow) or a bare "ddd".
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Fail("smtp: malformed reply line");
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (first) {
      reply.code = code;
    } else if (code != reply.code) {
      return Fail("smtp: reply code changed within a multi-line reply");
    }
    if (!first) reply.text += '\n';
    if (line.size() > 4) reply.text += line.substr(4);
    first = false;
    // A space or a bare code ends the reply: "250-A" then "250 B" gives code 250 and text "A\nB".
    if (line.size() <= 3 || line[3] == ' ') break;
  }
  reply.consumed = pos;
  return std::optional<Reply>(std::move(reply));
}

Error ReplyError(const Reply& reply) {
  char code[8];
  std::snprintf(code, sizeof code, "%03d", reply.code);
  return Error::New(std::string(code) + " " + reply.text).FailedOn(Dependency::kMail);
}

void DotWriter::Write(std::string_view data, std::string& out) {
  out.reserve(out.size() + data.size() + data.size() / 32 + 8);
  for (char c : data) {
    if (line_start_ && c == '.') out += '.';
    // prev_ outlives the call, so a CR LF pair split between two Writes gets no second CR.
    if (c == '\n' && prev_ != '\r') out += '\r';
    out += c;
    line_start_ = c == '\n';
    prev_ = c;
  }
}

void DotWriter::Close(std::string& out) {
  if (!line_start_) out += "\r\n";
  out += ".\r\n";
  line_start_ = true;
  prev_ = '\0';
}

std::string PlainInitialResponse(std::string_view identity, std::string_view user, std::string_view password) {
  std::string raw;
  raw.reserve(identity.size() + user.size() + password.size() + 2);
  raw.append(identity).append(1, '\0').append(user).append(1, '\0').append(password);
  return Base64(raw);
}

}  // namespace quillmoor::smtp
