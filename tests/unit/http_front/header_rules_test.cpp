// HTTP headers to gRPC metadata and back.
#include "cmd/quillmoor_server/front/header_rules.h"

#include <gtest/gtest.h>

namespace quillmoor::front {
namespace {

// Checks the header mapping in both directions: IncomingMetadata turns an HTTP request's headers
// and peer address into gRPC metadata, and AddOutgoingHeaders turns a call's metadata into
// response headers. Request builds the input from headers and a peer, and the peer matters because
// a non-empty one adds an x-forwarded-for entry even when the client sent none. Expected lists are
// compared whole, so an extra entry fails a test just as a missing one does.
HttpRequest Request(Headers headers, std::string peer = "10.0.0.2") {
  HttpRequest r;
  r.headers = std::move(headers);
  r.peer = std::move(peer);
  return r;
}

TEST(IncomingMetadata, PassesTheListedHeadersUnderTheirKeys) {
  auto md = IncomingMetadata(Request({
      {"Host", "api.example:8090"},
      {"authorization", "Bearer t"},
      {"X-Real-IP", "203.0.113.5"},
      {"X-PASSWORD", "pw"},
      {"User-Agent", "curl/8"},
      {"Accept-Language", "ru"},
      {"If-Schedule-Tag-Match", "x"},
      {"Grpc-Metadata-Trace-Id", "abc"},
      {"grpc-metadata-flag-bin", "AAE="},
      {"X-Custom", "dropped"},
      {"Content-Length", "5"},
      {"Connection", "keep-alive"},
  }));
  // Authorization arrives under two keys, and Host also fills x-forwarded-host because the request
  // has no X-Forwarded-Host. The Grpc-Metadata- prefix is cut off in either case, and a -bin value
  // is base64-decoded: "AAE=" becomes the bytes 0 and 1. That string needs its explicit length,
  // since a plain literal would end at the zero byte.
  Metadata want = {
      {"grpcgateway-host", "api.example:8090"},
      {"authorization", "Bearer t"},
      {"grpcgateway-authorization", "Bearer t"},
      {"x-real-ip", "203.0.113.5"},
      {"x-password", "pw"},
      {"grpcgateway-user-agent", "curl/8"},
      {"grpcgateway-accept-language", "ru"},
      {"grpcgateway-if-schedule-tag-match", "x"},
      {"trace-id", "abc"},
      {"flag-bin", std::string("\0\1", 2)},
      {"x-forwarded-host", "api.example:8090"},
      {"x-forwarded-for", "10.0.0.2"},
  };
  EXPECT_EQ(md, want);
}

TEST(IncomingMetadata, ExtendsXForwardedForWithThePeerAndPrefersXForwardedHost) {
  auto md = IncomingMetadata(Request({{"X-Forwarded-For", "198.51.100.7, 10.0.0.1"},
                                      {"X-Forwarded-For", "192.0.2.1"},
                                      {"Host", "inner"},
                                      {"X-Forwarded-Host", "outer"}},
                                     "::1"));
  // Repeated X-Forwarded-For headers join in arrival order with ", ", and the peer goes last.
  Metadata want = {{"grpcgateway-host", "inner"},
                   {"x-forwarded-host", "outer"},
                   {"x-forwarded-for", "198.51.100.7, 10.0.0.1, 192.0.2.1, ::1"}};
  EXPECT_EQ(md, want);
}

TEST(IncomingMetadata, DropsKeysThatACallMustNotCarry) {
  // With the prefix removed these become grpc-timeout, content-type, an empty key and one holding
  // "@". The empty peer and the absent Host keep the front from adding entries of its own, so the
  // result can be empty.
  auto md = IncomingMetadata(Request({{"Grpc-Metadata-Grpc-Timeout", "1S"},
                                      {"Grpc-Metadata-Content-Type", "x"},
                                      {"Grpc-Metadata-", "x"},
                                      {"Grpc-Metadata-Bad@Key", "x"}},
                                     ""));
  EXPECT_TRUE(md.empty());
}

// A value the metadata cannot carry leaves its header out and the rest of the request goes on;
// Authorization still travels, with "?" for each such byte, so that it fails as a bad token.
TEST(IncomingMetadata, LeavesOutValuesItCannotCarry) {
  struct Case {
    const char* name;
    Headers headers;
    Metadata want;
    std::string peer = "";  // none: no X-Forwarded-For of the front's own
  };
  // Only the offending value is lost: the "\xff" entry goes, while the good address is still
  // joined with the peer. In the authorization case "\xc3\xa9" is one character but two bytes,
  // hence two question marks.
  const Case cases[] = {
      {"UTF-8 cookie",
       {{"Cookie", "name=\xd0\xb8\xd0\xbc\xd1\x8f"}, {"Accept", "*/*"}},
       {{"grpcgateway-accept", "*/*"}}},
      {"UTF-8 user agent", {{"User-Agent", "Браузер/1"}}, {}},
      {"DEL in a value", {{"User-Agent", "a\x7f"}}, {}},
      {"tab inside a value", {{"Via", "1.1\tproxy"}}, {}},
      {"password", {{"X-Password", "пароль"}}, {}},
      {"undecodable binary value", {{"Grpc-Metadata-Key-Bin", "%%%"}}, {}},
      {"one forwarded entry",
       {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-For", "\xff"}},
       {{"x-forwarded-for", "198.51.100.7, 10.0.0.2"}},
       "10.0.0.2"},
      {"authorization",
       {{"Authorization", "Bearer t\xc3\xa9"}},
       {{"authorization", "Bearer t??"}, {"grpcgateway-authorization", "Bearer t??"}}},
      {"forwarded host", {{"X-Forwarded-Host", "h\xc3\xa9"}}, {}},
  };
  for (const Case& c : cases) {
    // The peer is passed explicitly, because Request's default would add x-forwarded-for to every
    // case.
    Metadata md = IncomingMetadata(Request(c.headers, c.peer));
    EXPECT_EQ(md, c.want) << c.name;
  }
}

TEST(OutgoingHeaders, PassesDownloadHeadersAndPrefixesTheRest) {
  HttpResponse r;
  // The last value holds a CRLF that would start a second header line, so that entry must vanish
  // entirely.
  AddOutgoingHeaders({{"content-disposition", "attachment; filename=\"a.zip\""},
                      {"x-content-type-options", "nosniff"},
                      {"cache-control", "no-store"},
                      {"grpc-metadata-trace-id", "abc"},
                      {"x-internal", "dropped"},
                      {"grpc-metadata-evil", "a\r\nSet-Cookie: x"}},
                     r);
  Headers want = {{"Content-Disposition", "attachment; filename=\"a.zip\""},
                  {"X-Content-Type-Options", "nosniff"},
                  {"grpcgateway-Cache-Control", "no-store"},
                  {"trace-id", "abc"}};
  // Must be an ASSERT: the loop indexes r.headers by want's size and would read past the end of a
  // shorter list.
  ASSERT_EQ(r.headers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.headers[i].name, want[i].name);
    EXPECT_EQ(r.headers[i].value, want[i].value);
  }
}

}  // namespace
}  // namespace quillmoor::front
