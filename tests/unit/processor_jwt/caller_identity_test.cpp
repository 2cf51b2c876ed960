// The caller's address, user agent and password header, read from the metadata of a call: set
// directly, as a gRPC client sends it, and made by the HTTP front's header rule from a request.
#include "internal/modules/processor_jwt/caller_identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quillmoor_server/front/header_rules.h"
#include "internal/platform/rpc/call.h"

namespace quillmoor {
namespace {

// Makes a Context that looks like the inside of a call with these metadata entries. Names are
// stored as given, so the rows write them in lower case, as gRPC delivers them.
Context WithMetadata(const std::vector<std::pair<std::string, std::string>>& md) {
  auto call = std::make_shared<rpc::Call>();
  for (const auto& [k, v] : md) call->metadata.emplace(k, v);
  return rpc::WithCall(Context(), std::move(call));
}

TEST(ClientInfo, AddressAndUserAgentFromMetadata) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> md;
    std::string address, agent;
  };
  const Case cases[] = {
      {"X-Real-IP", {{"x-real-ip", "203.0.113.5"}}, "203.0.113.5", ""},
      {"X-Real-IP with spaces", {{"x-real-ip", "  203.0.113.5 \t"}}, "203.0.113.5", ""},
      {"X-Real-IP before X-Forwarded-For",
       {{"x-real-ip", "203.0.113.5"}, {"x-forwarded-for", "198.51.100.7"}},
       "203.0.113.5",
       ""},
      {"a word in X-Real-IP: the forwarded list from its end",
       {{"x-real-ip", "proxy"}, {"x-forwarded-for", "198.51.100.7, 10.0.0.1"}},
       "10.0.0.1",
       ""},
      {"invalid entries at the end are passed over",
       {{"x-forwarded-for", "198.51.100.7, unknown, 10.0.0.1:443,  "}},
       "198.51.100.7",
       ""},
      {"IPv6 in X-Real-IP, as it came", {{"x-real-ip", " 2001:DB8::1 "}}, "2001:DB8::1", ""},
      {"IPv4-mapped IPv6", {{"x-real-ip", "::ffff:192.0.2.1"}}, "::ffff:192.0.2.1", ""},
      {"IPv6 in the forwarded list", {{"x-forwarded-for", "198.51.100.7,2001:db8::2"}}, "2001:db8::2", ""},
      {"a port is no address", {{"x-real-ip", "203.0.113.5:8080"}}, "", ""},
      {"a bracketed IPv6 with a port is no address", {{"x-forwarded-for", "[2001:db8::1]:443"}}, "", ""},
      {"an IPv6 zone is no address", {{"x-real-ip", "fe80::1%eth0"}}, "", ""},
      {"leading zeros are no address", {{"x-real-ip", "010.0.0.1"}}, "", ""},
      {"a host name is no address", {{"x-forwarded-for", "example.com"}}, "", ""},
      {"only commas", {{"x-forwarded-for", ",,"}}, "", ""},
      {"the first X-Real-IP value only", {{"x-real-ip", "word"}, {"x-real-ip", "203.0.113.9"}}, "", ""},
      {"the front's user agent first",
       {{"grpcgateway-user-agent", "Mozilla/5.0"}, {"user-agent", "grpc-python/1.51"}},
       "",
       "Mozilla/5.0"},
      {"a gRPC client's own agent", {{"user-agent", "grpc-python/1.51"}}, "", "grpc-python/1.51"},
      {"nothing", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInfo info = clientInfoFromContext(WithMetadata(c.md));
    EXPECT_EQ(info.address, c.address);
    EXPECT_EQ(info.user_agent, c.agent);
  }
}

// Without a call the readers give empty strings and do not fail, so a caller needs no check of its
// own first.
TEST(ClientInfo, OutsideACallBothAreEmpty) {
  ClientInfo info = clientInfoFromContext(Context());
  EXPECT_EQ(info.address, "");
  EXPECT_EQ(info.user_agent, "");
  EXPECT_EQ(passwordFromContext(Context()), "");
}

// The front extends X-Forwarded-For with the peer that connected to it, so a word in X-Real-IP
// leaves the connecting peer as the address.
TEST(ClientInfo, ThroughTheFrontsHeaderRule) {
  struct Case {
    std::string name;
    front::Headers headers;
    std::string address, agent;
  };
  const Case cases[] = {
      {"a word in X-Real-IP",
       {{"X-Real-IP", "proxy"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.1"}, {"User-Agent", "Mozilla/5.0 (X11)"}},
       "10.0.0.2",
       "Mozilla/5.0 (X11)"},
      {"X-Real-IP with spaces", {{"X-Real-IP", " 203.0.113.5 "}}, "203.0.113.5", ""},
      {"no proxy headers", {{"User-Agent", "curl/8"}}, "10.0.0.2", "curl/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    front::HttpRequest request;
    request.method = "POST";
    request.path = request.target = "/api/auth/signup";
    request.peer = "10.0.0.2";
    request.headers = c.headers;
    // Runs the real header rule and the real reader one after the other, so a name that one writes
    // and the other does not look for would show here.
    ClientInfo info = clientInfoFromContext(WithMetadata(front::IncomingMetadata(request)));
    EXPECT_EQ(info.address, c.address);
    EXPECT_EQ(info.user_agent, c.agent);
  }
}

// Unlike the address, the password is not trimmed, since spaces may belong to it: " secret " comes
// back whole. The name must match in full, so "x-passwords" is not read.
TEST(PasswordHeader, TheFirstValueOrEmpty) {
  EXPECT_EQ(passwordFromContext(WithMetadata({{"x-password", " secret "}, {"x-password", "second"}})), " secret ");
  EXPECT_EQ(passwordFromContext(WithMetadata({{"x-passwords", "no"}})), "");
  front::HttpRequest request;
  request.headers = {{"X-Password", "Pa55word"}};
  // The mixed-case HTTP name must arrive under the lower-case one that the reader looks up.
  EXPECT_EQ(passwordFromContext(WithMetadata(front::IncomingMetadata(request))), "Pa55word");
}

}  // namespace
}  // namespace quillmoor
