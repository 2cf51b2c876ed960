// The error handler's order of decisions, the status mapping and the fixed answers.
#include "cmd/quillmoor_server/front/error_handler.h"

#include <gtest/gtest.h>

namespace quillmoor::front {
namespace {

// One set of codecs for all the tests here, built on first use; the codec references taken from it
// stay good after the call.
const Marshalers& M() {
  static const Marshalers m = Marshalers::Standard();
  return m;
}

// The request exists just to carry the Content-Type by which Inbound picks the raw codec.
const IMarshaler& Raw() {
  HttpRequest r;
  r.headers = {{"Content-Type", "application/zip"}};
  return M().Inbound(r);
}

// The line feed at the end is part of the answer, as the bodies are compared whole.
constexpr std::string_view kTooLarge = "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n";

TEST(ErrorHandler, MapsEveryCodeToItsHttpStatus) {
  // Codes 0 to 16 are the gRPC status codes; 17 lies beyond them and shows that an unknown code
  // becomes 500.
  const std::pair<int, int> table[] = {{0, 200},  {1, 499},  {2, 500},  {3, 400},  {4, 504},  {5, 404},
                                       {6, 409},  {7, 403},  {8, 429},  {9, 400},  {10, 409}, {11, 400},
                                       {12, 501}, {13, 500}, {14, 503}, {15, 500}, {16, 401}, {17, 500}};
  for (auto [code, status] : table) EXPECT_EQ(HTTPStatusFromCode(static_cast<Code>(code)), status) << code;
}

TEST(ErrorHandler, AnswersTooLargeForBodyLimitsAndUploadExhaustion) {
  struct Case {
    const char* name;
    std::string path;
    Error err;
    bool too_large;
  };
  // There are three ways to a 413: the body-limit error, even wrapped and on any path;
  // ResourceExhausted on one of the two upload paths, matched whole, so "/api/files/upload/x" does
  // not count; and the read failure's text, but only together with InvalidArgument.
  const Case cases[] = {
      {"body limit anywhere", "/api/users", Wrap("reading body: %w", ErrRequestBodyTooLarge), true},
      {"exhausted on file upload", "/api/files/upload", Error::New("file too big", Code::kResourceExhausted), true},
      {"exhausted on archive upload", "/api/scenarios/archive", Error::New("x", Code::kResourceExhausted), true},
      {"exhausted elsewhere", "/api/files/upload/x", Error::New("x", Code::kResourceExhausted), false},
      {"read failure text", "/api/x", Error::New("http: request body too large", Code::kInvalidArgument), true},
      {"same text, other code", "/api/x", Error::New("request body too large", Code::kInternal), false},
      {"plain invalid argument", "/api/x", Error::New("bad", Code::kInvalidArgument), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = customErrorHandler(M().Default(), c.path, c.err, {});
    if (c.too_large) {
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.body, kTooLarge);
      EXPECT_EQ(*r.Get("Content-Type"), "application/json");
    } else {
      // The other cases are checked just for not being 413; their exact statuses are the mapping
      // test's concern.
      EXPECT_NE(r.status, 413);
    }
  }
  // The raw codec answers the same fixed body.
  EXPECT_EQ(writeTooLargeError(Raw()).body, kTooLarge);
}

TEST(ErrorHandler, WritesTheStatusRecordWithTheOutboundCodec) {
  HttpResponse r =
      customErrorHandler(M().Default(), "/api/users", Error::New("permission denied", Code::kPermissionDenied),
                         {{"grpc-metadata-trace", "t"}, {"x-dropped", "d"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"code":7,"message":"permission denied","details":[]})");
  EXPECT_EQ(*r.Get("Content-Type"), "application/json");
  ASSERT_NE(r.Get("trace"), nullptr);
  EXPECT_EQ(r.Get("x-dropped"), nullptr);
  EXPECT_EQ(r.Get("WWW-Authenticate"), nullptr);

  // The raw codec leaves out the empty "details" list that the default codec writes, so the two
  // records differ by that member.
  HttpResponse raw = customErrorHandler(Raw(), "/api/x", Error::New("Not Found", Code::kNotFound), {});
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, R"({"code":5,"message":"Not Found"})");
}

TEST(ErrorHandler, SetsWwwAuthenticateToTheMessageOnUnauthenticated) {
  // The message goes into both the header and the body, so a client can read the reason from
  // either. Other statuses, like the 403 above, get no such header.
  for (const char* message : {"authorization token is not provided", "invalid token format", "invalid token"}) {
    HttpResponse r = customErrorHandler(M().Default(), "/api/users", Error::New(message, Code::kUnauthenticated), {});
    EXPECT_EQ(r.status, 401);
    ASSERT_NE(r.Get("WWW-Authenticate"), nullptr);
    EXPECT_EQ(*r.Get("WWW-Authenticate"), message);
    EXPECT_EQ(r.body, std::string(R"({"code":16,"message":")") + message + R"(","details":[]})");
  }
}

TEST(ErrorHandler, KeepsTheRecordValidJsonWhateverTheMessage) {
  // The byte 0xFF is not valid UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, while the
  // quotes and the line feed are escaped as JSON needs.
  HttpResponse r = customErrorHandler(M().Default(), "/", Error::New("bad \xFF \"q\"\n", Code::kInternal), {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"code\":13,\"message\":\"bad \xEF\xBF\xBD \\\"q\\\"\\n\",\"details\":[]}");
}

}  // namespace
}  // namespace quillmoor::front
