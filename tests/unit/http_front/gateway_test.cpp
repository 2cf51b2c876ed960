// The gateway against the project's own gRPC server in this process: metadata in, header
// metadata out, raw HttpBody answers, status mapping, and cancellation of a call whose client
// went away.
#include "cmd/quillmoor_server/front/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "google/api/httpbody.pb.h"
#include "cmd/quillmoor_server/front/header_rules.h"
#include "internal/platform/rpc/rpc_server.h"
#include "main.pb.h"
#include "proto/service.h"
#include "tests/unit/http_front/capture.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

namespace api = brindle::quillmoor_server;
using testing::Req;
using ::quillmoor::test::IsOk;

class Waiter final : public IExchange {
 public:
  void Reply(HttpResponse r) override {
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

Result<void> Passthrough(const Context& ctx, std::string_view method, rpc::Next next) {
  if (method.ends_with("/GetUsers")) return Fail("authorization token is not provided", Code::kUnauthenticated);
  return next(ctx);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string Md(const Context& ctx, std::string_view key) {
  const std::string* v = rpc::FirstMetadata(ctx, key);
  return v ? *v : "-";
}

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rpc::MethodTable::Builder table(contract::QuillmoorServerService());
    table.Add<api::EchoReq, api::EchoRsp>("Echo", [](const Context& ctx, const api::EchoReq& q, api::EchoRsp& r) -> Result<void> {
      r.set_text(q.text() + "|" + Md(ctx, "x-forwarded-for") + "|" + Md(ctx, "x-forwarded-host") + "|" +
                 Md(ctx, "grpcgateway-user-agent") + "|" + Md(ctx, "authorization") + "|" + Md(ctx, "x-password") +
                 "|" + Md(ctx, "x-real-ip") + "|" + Md(ctx, "trace-id"));
      return {};
    });
    table.Add<api::DownloadFileReq, google::api::HttpBody>(
        "DownloadFile", [](const Context& ctx, const api::DownloadFileReq& q, google::api::HttpBody& r) -> Result<void> {
          if (q.filename() == "missing") return Fail("файл не найден", Code::kNotFound);
          rpc::SetResponseHeader(ctx, "x-content-type-options", "nosniff");
          rpc::SetResponseHeader(ctx, "content-disposition", "attachment; filename=\"" + q.filename() + "\"");
          rpc::SetResponseHeader(ctx, "x-internal", "not for clients");
          r.set_content_type("image/png");
          r.set_data(std::string("\x89PNG\r\n\0", 7));
          return {};
        });
    table.Add<api::UploadFileReq, api::UploadFileRsp>("UploadFile", [](const Context&, const api::UploadFileReq&, api::UploadFileRsp&) -> Result<void> {
      return Fail("file too large", Code::kResourceExhausted);
    });
    table.Add<api::GetUserByIdReq, api::GetUserByIdRsp>(
        "GetUserById", [](const Context&, const api::GetUserByIdReq& q, api::GetUserByIdRsp& r) -> Result<void> {
          if (q.id() != 7) return Fail("permission denied", Code::kPermissionDenied);
          r.mutable_user()->set_id(7);
          return {};
        });
    table.Add<google::api::HttpBody, api::UploadScenarioArchiveRsp>(
        "UploadScenarioArchive", [](const Context&, const google::api::HttpBody& q, api::UploadScenarioArchiveRsp& r) -> Result<void> {
          r.set_id(static_cast<int>(q.data().size()));
          return {};
        });
    table.Add<api::PingReq, api::PingRsp>("Ping", [](const Context& ctx, const api::PingReq&, api::PingRsp&) -> Result<void> {
      // Holds the call until the caller gives up.
      ping_started.store(true);
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ping_cancelled.store(true);
      return Fail("gone", Code::kCancelled);
    });
    table.Add<api::GetTermsReq, api::GetTermsRsp>("GetTerms", [](const Context&, const api::GetTermsReq&, api::GetTermsRsp&) -> Result<void> {
      throw std::runtime_error("a fault in the handler");
    });
    table.Add<api::GetPrivacyReq, api::GetPrivacyRsp>(
        "GetPrivacy", [](const Context&, const api::GetPrivacyReq&, api::GetPrivacyRsp&) -> Result<void> {
          ++privacy_calls;
          return {};
        });
    auto built = std::move(table).Build();
    ASSERT_THAT(built, IsOk());
    server = new rpc::Server(std::move(*built), {Passthrough},
                             rpc::ServerOptions{.workers = 4, .max_metadata_bytes = kMaxMetadataBytes});
    auto port = server->Start("127.0.0.1:0");
    ASSERT_THAT(port, IsOk());
    auto channel = DialServer("127.0.0.1:" + std::to_string(*port), 68'157'440);
    ASSERT_THAT(channel, IsOk());
    auto gw = RegisterQuillmoorServerHandlerClient(*channel);
    ASSERT_THAT(gw, IsOk());
    gateway = gw->release();
  }
  static void TearDownTestSuite() {
    delete gateway;
    delete server;
  }

  static HttpResponse Call(HttpRequest r) {
    auto w = std::make_shared<Waiter>();
    gateway->Serve(std::move(r), Responder(w));
    return w->Get();
  }

  static inline rpc::Server* server = nullptr;
  static inline Gateway* gateway = nullptr;
  static inline std::atomic<bool> ping_started{false};
  static inline std::atomic<bool> ping_cancelled{false};
  static inline std::atomic<int> privacy_calls{0};
};

TEST_F(GatewayTest, CarriesTheHeaderRulesToTheServer) {
  HttpRequest r = Req("POST", "/api/test/echo?text=hi");
  r.peer = "10.0.0.2";
  r.headers = {{"Host", "front:8090"},
               {"User-Agent", "curl/8"},
               {"Authorization", "Bearer abc"},
               {"X-Password", "pw"},
               {"X-Real-IP", "203.0.113.5"},
               {"X-Forwarded-For", "198.51.100.7, 10.0.0.1"},
               {"Grpc-Metadata-Trace-Id", "t1"}};
  HttpResponse rsp = Call(r);
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(*rsp.Get("Content-Type"), "application/json");
  EXPECT_EQ(rsp.body,
            R"({"text":"hi|198.51.100.7, 10.0.0.1, 10.0.0.2|front:8090|curl/8|Bearer abc|pw|203.0.113.5|t1"})");
}

TEST_F(GatewayTest, WritesHttpBodyAnswersRawWithTheirHeaders) {
  HttpResponse rsp = Call(Req("GET", "/api/files/a.png"));
  EXPECT_EQ(rsp.status, 200);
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
  too_large.body_too_large = true;
  const std::string kTooLarge = "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n";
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
    if (!c.body.empty()) {
      EXPECT_EQ(rsp.body, c.body);
    }
    if (c.status == 401) {
      EXPECT_EQ(*rsp.Get("WWW-Authenticate"), "authorization token is not provided");
    }
  }
  EXPECT_EQ(Call(Req("GET", "/api/users/7")).body,
            R"({"error":"","user":{"id":7,"username":"","email":"","roles":[],"isActive":false,"createdAt":null}})");
}

TEST_F(GatewayTest, ChoosesTheRawCodecForArchivesAndItsZeroFieldRule) {
  HttpRequest raw = Req("POST", "/api/scenarios/archive");
  raw.headers = {{"Content-Type", "application/zip"}};
  raw.body = std::string(12, 'z');
  EXPECT_EQ(Call(raw).body, R"({"id":12})");
  HttpRequest json = Req("POST", "/api/scenarios/archive");
  json.body = R"({"data":"enp6enp6enp6enp6"})";
  EXPECT_EQ(Call(json).body, R"({"error":"","id":12})");
}

// A large body is decoded away from the thread that hands it over (an I/O thread, which other
// connections share), and served as a small one is.
TEST_F(GatewayTest, DecodesLargeBodiesOffTheCallingThread) {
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
    r.body = c.json ? "{\"data\":\"" + std::string(c.size, 'z') : std::string(c.size, 'z');  // unterminated
    auto w = std::make_shared<Waiter>();
    gateway->Serve(std::move(r), Responder(w));
    HttpResponse rsp = w->Get();
    EXPECT_EQ(rsp.status, c.status) << rsp.body;
    if (c.status == 200) {
      EXPECT_EQ(rsp.body, "{\"id\":" + std::to_string(c.size) + "}");
    }
    if (c.json) {
      // The refusal is made while decoding: on the calling thread only for a small body.
      EXPECT_EQ(w->replied_on != std::this_thread::get_id(), c.off_thread);
    }
  }
}

TEST_F(GatewayTest, CancelsTheCallWhenTheClientGoesAway) {
  auto w = std::make_shared<Waiter>();
  gateway->Serve(Req("GET", "/api/test/ping"), Responder(w));
  ASSERT_TRUE(w->cancel);
  while (!ping_started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  w->cancel();
  HttpResponse rsp = w->Get();
  EXPECT_EQ(rsp.status, 499);
  for (int i = 0; i < 2000 && !ping_cancelled.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ping_cancelled.load());
}

TEST_F(GatewayTest, AHandlerThatThrowsFailsItsOwnCallAlone) {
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
  auto request = [](std::size_t cookie) {
    HttpRequest r = Req("GET", "/api/privacy");
    r.peer = "10.0.0.2";
    r.headers = {{"Host", "front"}, {"Cookie", std::string(cookie, 'c')}, {"Authorization", "Bearer t"}};
    return r;
  };
  const std::string method = "/brindle.quillmoor_server.QuillmoorServer/GetPrivacy";
  std::size_t fits = kMaxMetadataBytes - CallMetadataSize(IncomingMetadata(request(0)), method);
  ASSERT_EQ(CallMetadataSize(IncomingMetadata(request(fits)), method), static_cast<std::size_t>(kMaxMetadataBytes));
  for (int i = 0; i < 3; ++i) {
    int before = privacy_calls.load();
    EXPECT_EQ(Call(request(fits)).status, 200);
    EXPECT_EQ(privacy_calls.load(), before + 1);
    HttpResponse over = Call(request(fits + 1));
    EXPECT_EQ(over.status, 431);
    EXPECT_EQ(over.body, R"({"code":3,"message":"request header fields too large","details":[]})");
    EXPECT_EQ(privacy_calls.load(), before + 1);
  }
}

TEST(GatewayUnavailable, AnswersServiceUnavailableWhenNoServerListens) {
  auto channel = DialServer("127.0.0.1:" + std::to_string(FreePort()), 1 << 20);
  ASSERT_THAT(channel, IsOk());
  auto gw = RegisterQuillmoorServerHandlerClient(*channel);
  ASSERT_THAT(gw, IsOk());
  auto w = std::make_shared<Waiter>();
  (*gw)->Serve(Req("GET", "/api/test/ping"), Responder(w));
  HttpResponse rsp = w->Get();
  EXPECT_EQ(rsp.status, 503);
  EXPECT_NE(rsp.body.find("\"code\":14"), std::string::npos) << rsp.body;
}

// A server of one worker and a queue of one: while the worker is held and one call waits, the
// next call is refused at once with ResourceExhausted, which the front answers 429; the two
// held calls then finish as usual.
TEST(GatewayBusyServer, AFullWorkerQueueAnswers429AtOnce) {
  std::promise<void> release_promise;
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
  rpc::Server server(std::move(*built), {Passthrough}, rpc::ServerOptions{.workers = 1, .queue = 1});
  auto started_port = server.Start("127.0.0.1:0");
  ASSERT_THAT(started_port, IsOk());
  const int port = *started_port;
  auto channel = DialServer("127.0.0.1:" + std::to_string(port), 1 << 20);
  ASSERT_TRUE(channel.has_value());
  auto gw = RegisterQuillmoorServerHandlerClient(*channel);
  ASSERT_TRUE(gw.has_value());
  auto serve = [&] {
    auto w = std::make_shared<Waiter>();
    (*gw)->Serve(Req("GET", "/api/privacy"), Responder(w));
    return w;
  };

  auto running = serve();
  while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto waiting = serve();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // reaches the queue
  for (int i = 0; i < 3; ++i) {
    // Answered while the held calls still hold: nothing waits behind them.
    HttpResponse refused = serve()->Get();
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"code":8,"message":"too many calls waiting","details":[]})");
  }
  EXPECT_EQ(started.load(), 1);
  release_promise.set_value();
  EXPECT_EQ(running->Get().status, 200);
  HttpResponse queued = waiting->Get();
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body, R"({"error":"","text":"privacy"})");
  // With room again, calls are served.
  EXPECT_EQ(serve()->Get().status, 200);
}

}  // namespace
}  // namespace quillmoor::front
