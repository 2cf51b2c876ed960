/*
 * Checks the splitting of a listen address into host and port, and the one-line errors for an
 * address that cannot be used. Both kinds of failure share the prefix "listen tcp <address>: ",
 * and differ in their code: a malformed address is an invalid argument, a failed system call means
 * unavailable.
 */
#include "internal/platform/listen_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmoor {
namespace {

// Brackets around an IPv6 host are dropped, an empty host stays empty, and port 0 is allowed.
TEST(ListenAddress, SplitsHostAndCheckedPort) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  } good[] = {
      {":8080", "", 8080},           {"0.0.0.0:8090", "0.0.0.0", 8090}, {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:65535", "::1", 65535}, {"localhost:1", "localhost", 1},
  };
  for (const auto& c : good) {
    auto at = ParseListenAddress(c.address);
    ASSERT_TRUE(at.has_value()) << c.address << ": " << at.error().Text();
    EXPECT_EQ(at->host, c.host) << c.address;
    EXPECT_EQ(at->port, c.port) << c.address;
  }
  // The port must be digits alone, from 0 to 65535, so signs, blanks, service names and trailing
  // letters fail. The last entry has 20 digits and is too large even for 64 bits; it must be
  // refused, not wrapped into range.
  for (const char* bad : {"8080", ":", ":http", ":65536", ":-1", ":80x", ": 80", ":+80", ":99999999999999999999"}) {
    auto at = ParseListenAddress(bad);
    ASSERT_FALSE(at.has_value()) << bad;
    EXPECT_EQ(at.error().GetCode(), Code::kInvalidArgument) << bad;
    // rfind with position 0 is a starts-with test, which leaves the wording of the reason after
    // the prefix open.
    EXPECT_EQ(at.error().Text().rfind(std::string("listen tcp ") + bad + ": ", 0), 0u) << at.error().Text();
  }
}

TEST(ListenError, ReadsAsTheUsualLowerCaseLine) {
  EXPECT_EQ(ListenError(":8090", "bind", "Address already in use").Text(),
            "listen tcp :8090: bind: address already in use");
  EXPECT_EQ(ListenErrno(":8080", "bind", EADDRINUSE).Text(), "listen tcp :8080: bind: address already in use");
  EXPECT_EQ(ListenErrno(":8080", "listen", EADDRINUSE).GetCode(), Code::kUnavailable);
  // An empty reason has no first letter to lower, and the line still keeps its closing ": ".
  EXPECT_EQ(ListenError("x:1", "socket", "").Text(), "listen tcp x:1: socket: ");
}

}  // namespace
}  // namespace quillmoor
