// The gateway against the project's own gRPC server in this process, its calls going into the
// server's method table: metadata in, header metadata out, raw HttpBody answers, status mapping,
// deadlines, the message limit, the full worker queue, and cancellation of a call whose client
// went away.
#include "cmd/quillmoor_server/front/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "cmd/quillmoor_server/front/header_rules.h"
#include "google/api/httpbody.pb.h"
#include "internal/platform/rpc/rpc_server.h"
#include "main.pb.h"
#include "proto/service.h"
#include "tests/support/result_matchers/result_matchers.h"
#include "tests/unit/http_front/capture.h"

namespace quillmoor::front {
namespace {

namespace api = brindle::quillmoor_server;
using ::quillmoor::test::IsOk;
using testing::Req;

// Turns the gateway's asynchronous answer into one a test can wait for. It serves one exchange:
// the promise takes a single value and gives out a single future, so Reply and Get may each be
// called once.
class Waiter final : public IExchange {
 public:
  void Reply(HttpResponse r) override {
    // Set before the promise on purpose: the waiting test reads it after Get returns, and
    // fulfilling the promise is what makes this write visible to that thread.
    replied_on = std::this_thread::get_id();
    promise_.set_value(std::move(r));
  }
  void OnCancel(std::function<void()> hook) override { cancel = std::move(hook); }
  HttpResponse Get() {
    auto f = promise_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }
  std::function<void()> cancel;
  std::thread::id replied_on;

 private:
  std::promise<HttpResponse> promise_;
};

// Runs around each call as the server's interceptor. It refuses GetUsers before the handler is
// reached, standing in for a failed login check, and lets the others through. The slash in the
// suffix ties the match to the whole method name.
Result<void> Passthrough(const Context& ctx, std::string_view method, rpc::Next next) {
  if (method.ends_with("/GetUsers")) return Fail("authorization token is not provided", Code::kUnauthenticated);
  return next(ctx);
}

// Gives the first value of a metadata key, or "-" when there is none, so a missing key still holds
// its place in Echo's joined text.
std::string Md(const Context& ctx, std::string_view key) {
  const std::string* v = rpc::FirstMetadata(ctx, key);
  return v ? *v : "-";
}

// A gateway for server's table with max_message_bytes as the limit.
std::unique_ptr<Gateway> GatewayFor(const rpc::Server& server, int max_message_bytes) {
  // The gateway calls straight into the server's local table, so the server has to outlive it. On
  // failure the test is marked failed and null is returned.
  auto gw = RegisterQuillmoorServerHandlerServer(server.Local(), max_message_bytes);
  EXPECT_THAT(gw, IsOk());
  return gw ? std::move(*gw) : nullptr;
}

constexpr int kSmallLimit = 1024;

// One server and two gateways are built once and shared by all tests of the fixture. The handlers
// are small probes: each answers with what it saw, or fails in one chosen way, so a test can read
// the gateway's work from the HTTP answer.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rpc::MethodTable::Builder table(contract::QuillmoorServerService());
    table.Add<api::EchoReq, api::EchoRsp>(
        "Echo", [](const Context& ctx, const api::EchoReq& q, api::EchoRsp& r) -> Result<void> {
          // The request is tiny and the answer large, which lets the limit test reach the check on
          // answers without tripping the one on requests.
          if (q.text() == "big") {
            r.set_text(std::string(4000, 'x'));
            return {};
          }
          // The order of the parts is fixed: text, forwarded-for, forwarded-host, user agent,
          // authorization, password, real IP, trace id. The expected strings in the tests depend
          // on it.
          r.set_text(q.text() + "|" + Md(ctx, "x-forwarded-for") + "|" + Md(ctx, "x-forwarded-host") + "|" +
                     Md(ctx, "grpcgateway-user-agent") + "|" + Md(ctx, "authorization") + "|" + Md(ctx, "x-password") +
                     "|" + Md(ctx, "x-real-ip") + "|" + Md(ctx, "trace-id"));
          return {};
        });
    table.Add<api::DownloadFileReq, google::api::HttpBody>(
        "DownloadFile",
        [](const Context& ctx, const api::DownloadFileReq& q, google::api::HttpBody& r) -> Result<void> {
          if (q.filename() == "missing") return Fail("файл не найден", Code::kNotFound);
          rpc::SetResponseHeader(ctx, "x-content-type-options", "nosniff");
          rpc::SetResponseHeader(ctx, "content-disposition", "attachment; filename=\"" + q.filename() + "\"");
          // Sent along to show that a response header outside the gateway's rules does not reach
          // the client.
          rpc::SetResponseHeader(ctx, "x-internal", "not for clients");
          r.set_content_type("image/png");
          // The length is given because the data ends in a NUL, which a plain literal would lose;
          // the test then compares all 7 bytes.
          r.set_data(std::string("\x89PNG\r\n\0", 7));
          return {};
        },
        rpc::MethodTable::Blocking::kMayBlock, rpc::MethodTable::Head::kWithAnswer);
    table.Add<api::UploadFileReq, api::UploadFileRsp>(
        "UploadFile", [](const Context&, const api::UploadFileReq&, api::UploadFileRsp&) -> Result<void> {
          // ResourceExhausted on this path is what the error handler turns into the 413 answer.
          return Fail("file too large", Code::kResourceExhausted);
        });
    table.Add<api::GetUserByIdReq, api::GetUserByIdRsp>(
        "GetUserById", [](const Context&, const api::GetUserByIdReq& q, api::GetUserByIdRsp& r) -> Result<void> {
          if (q.id() != 7) return Fail("permission denied", Code::kPermissionDenied);
          r.mutable_user()->set_id(7);
          return {};
        });
    table.Add<google::api::HttpBody, api::UploadScenarioArchiveRsp>(
        "UploadScenarioArchive",
        [](const Context& ctx, const google::api::HttpBody& q, api::UploadScenarioArchiveRsp& r) -> Result<void> {
          // A call made under a context of the caller's own counts from its "offset".
          const int* offset = ctx.Value<int>("offset");
          // The id reports how many bytes arrived, plus the caller's offset if there is one: 12
          // bytes give 12, and 1012 under an offset of 1000.
          r.set_id(static_cast<int>(q.data().size()) + (offset ? *offset : 0));
          return {};
        });
    table.Add<api::PingReq, api::PingRsp>("Ping",
                                          [](const Context& ctx, const api::PingReq&, api::PingRsp&) -> Result<void> {
                                            // Holds the call until the caller gives up.
                                            ping_started.store(true);
                                            // The handler has no other way out than the end of its
                                            // context, so a test that calls Ping must cancel it or
                                            // give it a deadline.
                                            while (!ctx.Done())
                                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                            // Set after a deadline as well as after a cancel, so a
                                            // test that reads it has to clear it first.
                                            ping_cancelled.store(true);
                                            // Ends as its context did: a deadline that ends it is answered 504, a
                                            // cancel as cancelled.
                                            if (auto live = ctx.Err(); !live && Is(live.error(), ErrDeadlineExceeded)) {
                                              return Fail("Deadline Exceeded", Code::kDeadlineExceeded);
                                            }
                                            return Fail("gone", Code::kCancelled);
                                          });
    table.Add<api::GetTermsReq, api::GetTermsRsp>(
        "GetTerms", [](const Context&, const api::GetTermsReq&, api::GetTermsRsp&) -> Result<void> {
          throw std::runtime_error("a fault in the handler");
        });
    table.Add<api::GetPrivacyReq, api::GetPrivacyRsp>(
        "GetPrivacy", [](const Context&, const api::GetPrivacyReq&, api::GetPrivacyRsp&) -> Result<void> {
          // Counts the calls that got as far as the handler, which is how a test can tell a
          // refusal made earlier.
          ++privacy_calls;
          return {};
        });
    // Everything a handler learns of its call but its peer, with a response header of its own
    // (so its head goes with the answer, as DownloadFile's does).
    table.Add<api::GetConsentReq, api::GetConsentRsp>(
        "GetConsent",
        [](const Context& ctx, const api::GetConsentReq&, api::GetConsentRsp& r) -> Result<void> {
          std::string seen = rpc::CallOf(ctx)->full_method;
          // A repeated key gives one line for each value, in the order in which the metadata is
          // held.
          for (const auto& [k, v] : rpc::CallOf(ctx)->metadata) seen += "\n" + k + ": " + v;
          // A time left cannot be compared exactly, so the answer just says whether the deadline
          // lies between 50 and 61 seconds from now. That keeps the text the same from run to run.
          auto deadline = ctx.Deadline();
          // gRPC rounds a timeout on the wire up a little (60 s arrives as about 60.1 s).
          seen += deadline ? (*deadline > Context::Clock::now() + std::chrono::seconds(50) &&
                                      *deadline <= Context::Clock::now() + std::chrono::seconds(61)
                                  ? "\ndeadline in about a minute"
                                  : "\ndeadline elsewhere")
                           : "\nno deadline";
          rpc::SetResponseHeader(ctx, "Grpc-Metadata-Seen", "yes");
          r.set_text(seen);
          return {};
        },
        rpc::MethodTable::Blocking::kMayBlock, rpc::MethodTable::Head::kWithAnswer);
    auto built = std::move(table).Build();
    ASSERT_THAT(built, IsOk());
    // The server's metadata limit is the constant the gateway checks against, so a request the
    // gateway lets through at the very limit is not turned away by the server.
    server = new rpc::Server(std::move(*built), {Passthrough},
                             rpc::ServerOptions{.workers = 4, .max_metadata_bytes = kMaxMetadataBytes});
    // 68'157'440 bytes is 65 MiB, far above the bodies these tests send, so this gateway's limit
    // stays out of the way. The second gateway shares the server and differs in its limit alone.
    gateway_ = GatewayFor(*server, 68'157'440).release();
    small_gateway = GatewayFor(*server, kSmallLimit).release();
  }
  static void TearDownTestSuite() {
    // The gateways go first because they hold the server's local table. The exchange leaves the
    // pointers null once the objects are gone.
    delete std::exchange(gateway_, nullptr);
    delete std::exchange(small_gateway, nullptr);
    delete server;
  }

  // Sends one request and blocks until its answer. The Waiter is shared with the Responder, so it
  // lives as long as either side needs it, whichever thread replies.
  static HttpResponse CallOn(const Gateway& g, HttpRequest r) {
    auto w = std::make_shared<Waiter>();
    g.Serve(std::move(r), Responder(w));
    return w->Get();
  }
  static HttpResponse Call(HttpRequest r) { return CallOn(*gateway_, std::move(r)); }
  const Gateway* gateway() const { return gateway_; }

  static inline rpc::Server* server = nullptr;
  static inline Gateway* gateway_ = nullptr;
  static inline Gateway* small_gateway = nullptr;
  // The flags and the counter are shared by the whole suite and keep their values from test to
  // test: reset a flag, or compare a count with its value before the call.
  static inline std::atomic<bool> ping_started{false};
  static inline std::atomic<bool> ping_cancelled{false};
  static inline std::atomic<int> privacy_calls{0};
};

TEST_F(GatewayTest, CarriesTheHeaderRulesToTheServer) {
  HttpRequest r = Req("POST", "/api/test/echo?text=hi");
  r.peer = "10.0.0.2";
  r.headers = {{"Host", "front:8090"},          {"User-Agent", "curl/8"},
               {"Authorization", "Bearer abc"}, {"X-Password", "pw"},
               {"X-Real-IP", "203.0.113.5"},    {"X-Forwarded-For", "198.51.100.7, 10.0.0.1"},
               {"Grpc-Metadata-Trace-Id", "t1"}};
  HttpResponse rsp = Call(r);
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(*rsp.Get("Content-Type"), "application/json");
  // The parts follow Echo's order. The Host header arrives as x-forwarded-host, and
  // "Grpc-Metadata-Trace-Id" arrives as trace-id, without its prefix.
  EXPECT_EQ(rsp.body,
            R"({"text":"hi|198.51.100.7, 10.0.0.1, 10.0.0.2|front:8090|curl/8|Bearer abc|pw|203.0.113.5|t1"})");
}

TEST_F(GatewayTest, WritesHttpBodyAnswersRawWithTheirHeaders) {
  HttpResponse rsp = Call(Req("GET", "/api/files/a.png"));
  EXPECT_EQ(rsp.status, 200);
  // The body is the message's data itself, not JSON with base64 inside, and the Content-Type is
  // the one the handler set.
  EXPECT_EQ(rsp.body, std::string("\x89PNG\r\n\0", 7));
  EXPECT_EQ(*rsp.Get("Content-Type"), "image/png");
  EXPECT_EQ(*rsp.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*rsp.Get("Content-Disposition"), "attachment; filename=\"a.png\"");
  EXPECT_EQ(rsp.Get("x-internal"), nullptr);
}

TEST_F(GatewayTest, TurnsStatusesIntoStatusRecordsAndTooLargeAnswers) {
  struct Case {
    HttpRequest request;
    int status;
    std::string body;
  };
  HttpRequest upload = Req("POST", "/api/files/upload");
  upload.body = R"({"filename":"a.png","data":"aGk="})";
  HttpRequest too_large = Req("POST", "/api/scenarios/archive");
  // The flag alone is enough for the 413: the request carries no body here, so the size is judged
  // by whoever reads it in.
  too_large.body_too_large = true;
  const std::string kTooLarge = "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n";
  // The cases cover each place where a call can end: the handler (403, 404 and the upload), the
  // interceptor (401), a method without a handler (501), and the gateway itself, for an unknown
  // path, a wrong method or a body over the limit.
  const Case cases[] = {
      {Req("GET", "/api/users/8"), 403, R"({"code":7,"message":"permission denied","details":[]})"},
      {Req("GET", "/api/files/missing"), 404, R"({"code":5,"message":"файл не найден","details":[]})"},
      {Req("GET", "/api/users"), 401, R"({"code":16,"message":"authorization token is not provided","details":[]})"},
      {Req("GET", "/api/users/me"), 501, ""},  // no handler for GetMe here
      {Req("GET", "/api/nothing"), 404, R"({"code":5,"message":"Not Found","details":[]})"},
      {Req("DELETE", "/api/test/ping"), 501, R"({"code":12,"message":"Method Not Allowed","details":[]})"},
      {upload, 413, kTooLarge},
      {too_large, 413, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path);
    HttpResponse rsp = Call(c.request);
    EXPECT_EQ(rsp.status, c.status);
    // The case without a body checks just the status, as its wording is left open.
    if (!c.body.empty()) {
      EXPECT_EQ(rsp.body, c.body);
    }
    if (c.status == 401) {
      EXPECT_EQ(*rsp.Get("WWW-Authenticate"), "authorization token is not provided");
    }
  }
  // The default codec writes fields that were not set: empty strings, an empty list, false, and
  // null for the missing time.
  EXPECT_EQ(Call(Req("GET", "/api/users/7")).body,
            R"({"error":"","user":{"id":7,"username":"","email":"","roles":[],"isActive":false,"createdAt":null}})");
}

TEST_F(GatewayTest, ChoosesTheRawCodecForArchivesAndItsZeroFieldRule) {
  HttpRequest raw = Req("POST", "/api/scenarios/archive");
  raw.headers = {{"Content-Type", "application/zip"}};
  raw.body = std::string(12, 'z');
  // The raw codec leaves out the empty "error" field, which the JSON request below gets back. The
  // codec chosen for the request thus shapes the answer too.
  EXPECT_EQ(Call(raw).body, R"({"id":12})");
  HttpRequest json = Req("POST", "/api/scenarios/archive");
  // Each "enp6" is base64 for "zzz", so the four groups make the same 12 bytes as the raw body
  // above.
  json.body = R"({"data":"enp6enp6enp6enp6"})";
  EXPECT_EQ(Call(json).body, R"({"error":"","id":12})");
}

// A large body is decoded away from the thread that hands it over (an I/O thread, which other
// connections share), and served as a small one is.
TEST_F(GatewayTest, DecodesLargeBodiesOffTheCallingThread) {
  // Seven bytes past the threshold, so the case counts as large whether or not the limit itself
  // does.
  const std::size_t large = Gateway::kLargeBody + 7;
  struct Case {
    const char* name;
    std::size_t size;
    bool json;
    int status;
    bool off_thread;
  };
  const Case cases[] = {
      {"large raw archive", large, false, 200, true},
      {"large undecodable JSON", large, true, 400, true},
      {"small raw archive", 12, false, 200, false},
      {"small undecodable JSON", 12, true, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = Req("POST", "/api/scenarios/archive");
    if (!c.json) r.headers = {{"Content-Type", "application/zip"}};
    // The JSON string is never closed, so decoding fails at the end of the body and the 400 comes
    // from the thread that did the decoding.
    r.body = c.json ? "{\"data\":\"" + std::string(c.size, 'z') : std::string(c.size, 'z');  // unterminated
    auto w = std::make_shared<Waiter>();
    gateway()->Serve(std::move(r), Responder(w));
    HttpResponse rsp = w->Get();
    EXPECT_EQ(rsp.status, c.status) << rsp.body;
    if (c.status == 200) {
      EXPECT_EQ(rsp.body, "{\"id\":" + std::to_string(c.size) + "}");
    }
    // Just the refusals are checked for their thread. A good request is answered after its handler
    // has run, so the thread of that reply says nothing about where the body was decoded.
    if (c.json) {
      // The refusal is made while decoding: on the calling thread only for a small body.
      EXPECT_EQ(w->replied_on != std::this_thread::get_id(), c.off_thread);
    }
  }
}

// A call can be made under a context of the caller's own: its handler finds the caller's value
// there, whichever thread decodes the body.
TEST_F(GatewayTest, MakesTheCallUnderTheContextItIsGiven) {
  // One size on each side of the threshold, so the context has to survive the move to another
  // thread as well as the direct path.
  for (std::size_t size : {std::size_t{12}, Gateway::kLargeBody + 7}) {
    SCOPED_TRACE(size);
    HttpRequest r = Req("POST", "/api/scenarios/archive");
    r.headers = {{"Content-Type", "application/zip"}};
    r.body = std::string(size, 'z');
    auto w = std::make_shared<Waiter>();
    // The third argument receives the call's context and returns the one to use, so the value is
    // added on top of what the gateway has already put there.
    gateway()->Serve(std::move(r), Responder(w), [](const Context& ctx) { return ctx.WithValue("offset", 1000); });
    HttpResponse rsp = w->Get();
    EXPECT_EQ(rsp.status, 200);
    EXPECT_EQ(rsp.body, "{\"id\":" + std::to_string(size + 1000) + "}");
  }
}

TEST_F(GatewayTest, CancelsTheCallWhenTheClientGoesAway) {
  // Cleared first because other tests call Ping too, and a flag left set would let the waits below
  // pass at once.
  ping_started.store(false);
  ping_cancelled.store(false);
  auto w = std::make_shared<Waiter>();
  gateway()->Serve(Req("GET", "/api/test/ping"), Responder(w));
  // The hook has to be in place when Serve returns, since a client may leave at any moment after
  // that.
  ASSERT_TRUE(w->cancel);
  while (!ping_started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called once the handler is known to run, so this cancels a call in progress and not one still
  // in the queue.
  w->cancel();
  HttpResponse rsp = w->Get();
  EXPECT_EQ(rsp.status, 499);
  // The answer can arrive before the handler's next look at its context, so the flag is polled,
  // for at most 2000 steps of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !ping_cancelled.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ping_cancelled.load());
}

TEST_F(GatewayTest, AHandlerThatThrowsFailsItsOwnCallAlone) {
  // Repeated, with a good call after each failure, so a worker lost to an exception would show.
  // The exception's own text does not reach the client; the body says "internal error".
  for (int i = 0; i < 3; ++i) {
    HttpResponse rsp = Call(Req("GET", "/api/terms"));
    EXPECT_EQ(rsp.status, 500);
    EXPECT_EQ(rsp.body, R"({"code":13,"message":"internal error","details":[]})");
    EXPECT_EQ(Call(Req("GET", "/api/users/7")).status, 200);
  }
}

// Metadata up to the limit, as the gateway counts it, reaches a server that takes that limit; one
// byte more is refused before any call, and the shared channel goes on serving.
TEST_F(GatewayTest, RefusesMetadataOverTheLimitBeforeAnyCall) {
  // Builds a request whose metadata size is set by the length of one cookie, with the rest held
  // constant.
  auto request = [](std::size_t cookie) {
    HttpRequest r = Req("GET", "/api/privacy");
    r.peer = "10.0.0.2";
    r.headers = {{"Host", "front"}, {"Cookie", std::string(cookie, 'c')}, {"Authorization", "Bearer t"}};
    return r;
  };
  const std::string method = "/brindle.quillmoor_server.QuillmoorServer/GetPrivacy";
  // Measures the request with an empty cookie and fills what is left up to the limit: if that came
  // to 300 bytes, the cookie would be the limit less 300. The method's path is part of the count.
  std::size_t fits = kMaxMetadataBytes - CallMetadataSize(IncomingMetadata(request(0)), method);
  // Confirms that each cookie byte adds exactly one to the size. Without this, fits + 1 might not
  // be the first size over the limit.
  ASSERT_EQ(CallMetadataSize(IncomingMetadata(request(fits)), method), static_cast<std::size_t>(kMaxMetadataBytes));
  for (int i = 0; i < 3; ++i) {
    int before = privacy_calls.load();
    EXPECT_EQ(Call(request(fits)).status, 200);
    EXPECT_EQ(privacy_calls.load(), before + 1);
    HttpResponse over = Call(request(fits + 1));
    EXPECT_EQ(over.status, 431);
    EXPECT_EQ(over.body, R"({"code":3,"message":"request header fields too large","details":[]})");
    // The counter has not moved since the accepted call, so the oversized request was refused
    // before the handler.
    EXPECT_EQ(privacy_calls.load(), before + 1);
  }
}

// A handler sees the call as a gRPC client's over a connection would make it: the metadata of
// the header rules, gRPC C++'s user agent, the deadline of Grpc-Timeout.
TEST_F(GatewayTest, HandlersSeeTheCallAsOneFromTheNetwork) {
  // Takes its request by value and returns the changed copy, so the table below can be written in
  // one expression.
  auto with = [](HttpRequest r, Headers headers, std::string peer) {
    r.headers = std::move(headers);
    r.peer = std::move(peer);
    return r;
  };
  const HttpRequest cases[] = {
      with(Req("GET", "/api/consent"),
           {{"Host", "front:8090"},
            {"User-Agent", "curl/8"},
            {"Authorization", "Bearer abc"},
            {"X-Password", "pw"},
            {"X-Real-IP", "203.0.113.5"},
            {"X-Forwarded-For", "198.51.100.7"},
            {"Cookie", "a=1"},
            {"Accept", "*/*"},
            {"Grpc-Metadata-Trace-Id", "t1"},
            {"Grpc-Metadata-Trace-Id", "t2"},
            {"X-Other", "not passed on"}},
           "10.0.0.2"),
      with(Req("GET", "/api/consent"), {{"Grpc-Timeout", "1M"}}, "::1"),
  };
  HttpResponse full = Call(cases[0]);
  // The lines come out sorted by key, with both trace-id values in the order sent. Authorization
  // appears twice, plain and under the "grpcgateway-" prefix, and X-Other is missing because no
  // rule passes it on. The user agent is put together from the linked gRPC's own version strings,
  // so a library update does not break the comparison.
  EXPECT_EQ(full.body,
            R"({"error":"","text":"/brindle.quillmoor_server.QuillmoorServer/GetConsent\nauthorization: Bearer abc\n)"
            R"(grpcgateway-accept: */*\ngrpcgateway-authorization: Bearer abc\ngrpcgateway-cookie: a=1\n)"
            R"(grpcgateway-host: front:8090\ngrpcgateway-user-agent: curl/8\ntrace-id: t1\ntrace-id: t2\n)"
            R"(user-agent: grpc-c++/)" +
                grpc::Version() + R"( grpc-c/)" + grpc_version_string() +
                R"( (linux; chttp2)\n)"
                R"(x-forwarded-for: 198.51.100.7, 10.0.0.2\nx-forwarded-host: front:8090\nx-password: pw\n)"
                R"(x-real-ip: 203.0.113.5\nno deadline"})");
  // The handler set "Grpc-Metadata-Seen"; the prefix is taken off on the way out, as it is on the
  // way in.
  EXPECT_EQ(*full.Get("Seen"), "yes");
  EXPECT_NE(Call(cases[1]).body.find("deadline in about a minute"), std::string::npos);
}

// "Grpc-Timeout" is the call's deadline: a call that outlives it ends DeadlineExceeded (504),
// and a value that is no timeout is refused before any call.
TEST_F(GatewayTest, TakesTheDeadlineFromGrpcTimeout) {
  struct Case {
    const char* path;
    const char* timeout;
    int status;
    std::string body;  // the whole body, or (for 200) a part of it
  };
  // The last letter is the unit: 100m is 100 milliseconds, 20000u is 20 milliseconds, and 1M and
  // 60S are the same minute. The huge number of hours is still a valid timeout, but too long to
  // hold as a deadline, so the call has none. A missing unit, an unknown one or a sign is refused
  // with 400.
  const Case cases[] = {
      {"/api/test/ping", "100m", 504, R"({"code":4,"message":"Deadline Exceeded","details":[]})"},
      {"/api/test/ping", "20000u", 504, R"({"code":4,"message":"Deadline Exceeded","details":[]})"},
      {"/api/consent", "1M", 200, "deadline in about a minute"},
      {"/api/consent", "60S", 200, "deadline in about a minute"},
      {"/api/consent", "99999999999H", 200, "no deadline"},
      {"/api/consent", "bad", 400, R"({"code":3,"message":"invalid grpc-timeout: bad","details":[]})"},
      {"/api/consent", "5", 400, R"({"code":3,"message":"invalid grpc-timeout: 5","details":[]})"},
      {"/api/consent", "10x", 400, R"({"code":3,"message":"invalid grpc-timeout: 10x","details":[]})"},
      {"/api/consent", "+-1S", 400, R"({"code":3,"message":"invalid grpc-timeout: +-1S","details":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.timeout);
    HttpRequest r = Req("GET", c.path);
    r.headers = {{"Grpc-Timeout", c.timeout}};
    HttpResponse rsp = Call(r);
    EXPECT_EQ(rsp.status, c.status);
    // On success the body also lists the call's metadata, so the test looks for the deadline's
    // line within it; an error body is compared whole.
    if (c.status == 200) {
      EXPECT_NE(rsp.body.find(c.body), std::string::npos) << rsp.body;
    } else {
      EXPECT_EQ(rsp.body, c.body);
    }
  }
}

// A gateway whose message limit is 1 KiB refuses a larger request before the handler and a
// larger answer after it, with gRPC's own words, as ResourceExhausted (429, or 413 on an upload).
TEST_F(GatewayTest, AppliesTheMessageLimitBothWays) {
  struct Case {
    HttpRequest request;
    int status;
    std::string body;
  };
  HttpRequest upload = Req("POST", "/api/files/upload");
  // The limit applies to the encoded message, not to the JSON: 2000 base64 characters decode to
  // 1500 bytes, still over 1024.
  upload.body = R"({"filename":"a.png","data":")" + std::string(2000, 'A') + "\"}";
  // The sizes in the texts are those of the protobuf message: 2000 characters plus one byte for
  // the field's tag and two for the length make 2003, and Echo's 4000 make 4003. The last case is
  // under the limit both ways; its seven dashes are the metadata keys that were not sent.
  const Case cases[] = {
      {Req("POST", "/api/test/echo?text=" + std::string(2000, 'y')), 429,
       R"j({"code":8,"message":"Sent message larger than max (2003 vs. 1024)","details":[]})j"},
      {Req("POST", "/api/test/echo?text=big"), 429,
       R"j({"code":8,"message":"Received message larger than max (4003 vs. 1024)","details":[]})j"},
      {upload, 413, "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n"},
      {Req("POST", "/api/test/echo?text=hi"), 200, R"({"text":"hi|-|-|-|-|-|-|-"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.target.substr(0, 40));
    HttpResponse rsp = CallOn(*small_gateway, c.request);
    EXPECT_EQ(rsp.status, c.status);
    EXPECT_EQ(rsp.body, c.body);
  }
}

// A server of one worker and a queue of one: while the worker is held and one call waits, the
// next call is refused at once with ResourceExhausted, which the front answers 429; the two
// held calls then finish as usual.
TEST(GatewayBusyServer, AFullWorkerQueueAnswers429AtOnce) {
  std::promise<void> release_promise;
  // A shared future lets several handlers wait for one signal, and it stays ready once set, so
  // calls made after the release pass straight through. It and the counter are declared before the
  // server because the handler refers to both.
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> started{0};
  rpc::MethodTable::Builder table(contract::QuillmoorServerService());
  table.Add<api::GetPrivacyReq, api::GetPrivacyRsp>(
      "GetPrivacy", [&](const Context&, const api::GetPrivacyReq&, api::GetPrivacyRsp& r) -> Result<void> {
        ++started;
        release.wait();
        r.set_text("privacy");
        return {};
      });
  auto built = std::move(table).Build();
  ASSERT_THAT(built, IsOk());
  // One call can run and one can wait, so the third at the same time is the first to be refused.
  rpc::Server server(std::move(*built), {Passthrough}, rpc::ServerOptions{.workers = 1, .queue = 1});
  std::unique_ptr<Gateway> gw = GatewayFor(server, 1 << 20);
  ASSERT_TRUE(gw);
  // Starts a call without waiting for it. The Waiter it returns lets the test collect the answer
  // later.
  auto serve = [&] {
    auto w = std::make_shared<Waiter>();
    gw->Serve(Req("GET", "/api/privacy"), Responder(w));
    return w;
  };

  auto running = serve();
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent after the first call is known to hold the worker, so this one has to go to the queue.
  auto waiting = serve();
  // Nothing reports that a call is in the queue, unlike one that has started, so the test gives it
  // a fixed time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // reaches the queue
  for (int i = 0; i < 3; ++i) {
    // Answered while the held calls still hold: nothing waits behind them.
    HttpResponse refused = serve()->Get();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"code":8,"message":"too many calls waiting","details":[]})");
  }
  // Still one: the waiting call has not begun, and the refused ones did not reach the handler.
  EXPECT_EQ(started.load(), 1);
  release_promise.set_value();
  EXPECT_EQ(running->Get().status, 200);
  // The queued call was held up, not dropped: it runs as soon as the worker is free and gets a
  // full answer.
  HttpResponse queued = waiting->Get();
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body, R"({"error":"","text":"privacy"})");
  // With room again, calls are served.
  EXPECT_EQ(serve()->Get().status, 200);
}

// Handlers that hold their worker for long (hashing a password) have workers and a queue of
// their own: with both of those full, the other calls are still served at once.
TEST(GatewayBusyServer, LongCallsHoldOnlyTheirOwnWorkers) {
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> started{0};
  rpc::MethodTable::Builder table(contract::QuillmoorServerService());
  // Marked kLong, which sends it to the long workers; GetTerms below keeps the default and uses
  // the ordinary ones.
  table.Add<api::GetPrivacyReq, api::GetPrivacyRsp>(
      "GetPrivacy",
      [&](const Context&, const api::GetPrivacyReq&, api::GetPrivacyRsp& r) -> Result<void> {
        ++started;
        release.wait();
        r.set_text("privacy");
        return {};
      },
      rpc::MethodTable::Blocking::kLong);
  table.Add<api::GetTermsReq, api::GetTermsRsp>(
      "GetTerms", [&](const Context&, const api::GetTermsReq&, api::GetTermsRsp& r) -> Result<void> {
        r.set_text("terms");
        return {};
      });
  auto built = std::move(table).Build();
  ASSERT_THAT(built, IsOk());
  // Each lane has a single worker here, so if the two kinds of call shared workers, the held one
  // would block GetTerms. The long calls get a queue of one as well.
  rpc::Server server(std::move(*built), {Passthrough}, rpc::ServerOptions{.workers = 1, .queue = 1, .long_workers = 1});
  std::unique_ptr<Gateway> gw = GatewayFor(server, 1 << 20);
  ASSERT_TRUE(gw);
  auto serve = [&](const char* path) {
    auto w = std::make_shared<Waiter>();
    gw->Serve(Req("GET", path), Responder(w));
    return w;
  };

  auto running = serve("/api/privacy");
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto waiting = serve("/api/privacy");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // reaches the long lane's queue
  // The refusal proves that the long lane is full, its worker held and its queue taken, before the
  // other calls are tried.
  EXPECT_EQ(serve("/api/privacy")->Get().status, 429);
  // The calls go one after another, as the ordinary lane has just one worker; each comes back
  // while both long calls are still held.
  for (int i = 0; i < 3; ++i) {
    HttpResponse terms = serve("/api/terms")->Get();
    EXPECT_EQ(terms.status, 200);
    EXPECT_EQ(terms.body, R"({"error":"","text":"terms"})");
  }
  // The ordinary worker sat idle between those calls and still did not pick up the waiting long
  // one.
  EXPECT_EQ(started.load(), 1);
  // Has to come before the Gets below, which would otherwise wait for handlers that cannot finish.
  release_promise.set_value();
  EXPECT_EQ(running->Get().status, 200);
  EXPECT_EQ(waiting->Get().status, 200);
}

}  // namespace
}  // namespace quillmoor::front
