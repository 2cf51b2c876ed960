// Listen addresses of the servers ("host:port", ":port", "[::1]:port") and the one text every
// listener gives when it cannot listen: "listen tcp ADDR: OP: reason", reason lower-cased at
// its first letter as "bind: address already in use" reads.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor {

struct ListenAddress {
  std::string host;  // without brackets; empty: every interface
  int port = 0;      // 0: a free port the system chooses
};

// Splits address at its last ':'; the port must be a decimal number from 0 to 65535.
Result<ListenAddress> ParseListenAddress(std::string_view address);

// "listen tcp " + address + ": " + op + ": " + reason (first letter lower-cased), Unavailable.
Error ListenError(std::string_view address, std::string_view op, std::string reason);
// The same with the operating system's text for errno_value.
Error ListenErrno(std::string_view address, std::string_view op, int errno_value);

}  // namespace quillmoor
