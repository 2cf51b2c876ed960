/*
 * Splits a listen address into host and port, and builds the errors for addresses that cannot be
 * parsed or listened on, giving both kinds the same opening text.
 */
#include "internal/platform/listen_error.h"

#include <charconv>
#include <cstring>

namespace quillmoor {

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(prefix + "missing port in address", Code::kInvalidArgument);
  ListenAddress out;
  std::string_view host = address.substr(0, colon);
  // "[::1]:8080" is cut at its last colon, and the host "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host.assign(host);
  std::string_view port = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "80x". A number too large for int sets ec; 70000 fits an int and fails the range test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return Fail(prefix + "invalid port \"" + std::string(port) + "\"", Code::kInvalidArgument);
  }
  return out;
}

Error ListenError(std::string_view address, std::string_view op, std::string reason) {
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text = "listen tcp ";
  text.append(address).append(": ").append(op).append(": ").append(reason);
  return Error::New(std::move(text), Code::kUnavailable);
}

Error ListenErrno(std::string_view address, std::string_view op, int errno_value) {
  return ListenError(address, op, std::strerror(errno_value));
}

}  // namespace quillmoor
