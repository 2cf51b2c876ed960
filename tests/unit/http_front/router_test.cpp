// CORS in front of everything, the path router, the documentation pages and the body limits.
#include "cmd/quillmoor_server/front/router.h"

#include <gtest/gtest.h>

#include "proto/service.h"
#include "tests/unit/http_front/capture.h"

namespace quillmoor::front {
namespace {

using testing::NamedHandler;
using testing::Req;
using testing::Serve;

// The members are built in this order because each takes pointers to earlier ones: the router to
// the two handlers, and front_ to the router. Requests sent through front_ pass both layers, while
// the handlers count what reaches them.
class RouterTest : public ::testing::Test {
 protected:
  NamedHandler gateway_{"gateway"};
  NamedHandler mcp_{"mcp"};
  Router router_{&gateway_, &mcp_};
  cors front_{&router_};
};

void ExpectCors(const HttpResponse& r) {
  // Get returns null for a missing header. A failed ASSERT leaves only this helper, before the
  // dereferences below, and the calling test goes on.
  ASSERT_NE(r.Get("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*r.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(*r.Get("Access-Control-Allow-Headers"),
            "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization, ResponseType, X-Id, X-Password, "
            "Mcp-Session-Id, Mcp-Protocol-Version, Last-Event-ID");
  EXPECT_EQ(*r.Get("Access-Control-Expose-Headers"), "Content-Disposition, Mcp-Session-Id, Mcp-Protocol-Version");
}

TEST_F(RouterTest, OptionsIsAnsweredForEveryPathWithoutReachingAHandler) {
  // "/x/../y" is among them because the router would refuse its dot segment with a 400 under other
  // methods; OPTIONS has to be answered before that check.
  for (const char* path :
       {"/api/mcp", "/api/test/ping", "/api/nothing", "/docs/", "/swagger/doc.json", "/", "/x/../y", "*"}) {
    SCOPED_TRACE(path);
    HttpResponse r = Serve(front_, Req("OPTIONS", path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    ExpectCors(r);
  }
  EXPECT_EQ(gateway_.calls + mcp_.calls, 0);
}

TEST_F(RouterTest, RoutesByPathMostSpecificFirst) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The MCP path matches exactly, so "/api/mcp/x" and "/api/mcpx" fall to the gateway under the
  // "/api/" prefix. The prefix includes its slash, which is why "/api" alone is a 404.
  const Case cases[] = {
      {"POST", "/api/mcp", 200, "mcp"},
      {"GET", "/api/mcp", 200, "mcp"},
      {"GET", "/api/mcp/x", 200, "gateway"},
      {"GET", "/api/mcpx", 200, "gateway"},
      {"GET", "/api/test/ping", 200, "gateway"},
      {"DELETE", "/api/", 200, "gateway"},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/swagger/doc.json/", 404, "404 page not found\n"},
      {"GET", "/docs/nothing.js", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = Serve(front_, Req(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // CORS headers are expected on the 404s too; without them a browser would hide the answer from
    // a script of another origin.
    ExpectCors(r);
    if (c.status == 404) {
      EXPECT_EQ(*r.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, RedirectsDocsAndServesTheDocumentationFiles) {
  HttpResponse redirect = Serve(front_, Req("GET", "/docs"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(*redirect.Get("Location"), "/docs/");
  // The query survives the redirect and goes after the added slash.
  EXPECT_EQ(*Serve(front_, Req("GET", "/docs?x=1")).Get("Location"), "/docs/?x=1");

  HttpResponse index = Serve(front_, Req("GET", "/docs/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(*index.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>API</title>"), std::string::npos);
  EXPECT_EQ(Serve(front_, Req("GET", "/docs/index.html")).body, index.body);

  // The document is served whatever the method; even HEAD has the full body at this level.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    HttpResponse doc = Serve(front_, Req(method, "/swagger/doc.json"));
    EXPECT_EQ(doc.status, 200);
    EXPECT_EQ(*doc.Get("Content-Type"), "application/json");
    EXPECT_NE(doc.body.find("\"swagger\""), std::string::npos);
  }
}

TEST_F(RouterTest, RefusesPathsWithDotSegmentsOrHiddenNuls) {
  // The checks see the decoded path: "%2e%2e" counts as "..", "%00" as a NUL, and "%zz" is no
  // valid escape. A dot segment is refused even where resolving it would lead to a real page, as
  // "/api/../docs/" would.
  for (const char* path : {"/api/../docs/", "/api/test/./ping", "/docs/%2e%2e/x", "/api/%00", "/%zz", "/api/.."}) {
    SCOPED_TRACE(path);
    HttpResponse r = Serve(front_, Req("GET", path));
    EXPECT_EQ(r.status, 400);
    // Code 3 is INVALID_ARGUMENT in gRPC, so the body has the shape of a gateway error although no
    // handler was called.
    EXPECT_EQ(r.body, R"({"code":3,"message":"invalid request path","details":[]})");
    ExpectCors(r);
  }
  EXPECT_EQ(gateway_.calls, 0);
}

TEST_F(RouterTest, TheMcpPathHasAPlaceholderUntilTheEndpointExists) {
  // With a null MCP handler the path still belongs to the router: it answers 501 itself and does
  // not let the "/api/" prefix pass the request to the gateway.
  Router bare(&gateway_, nullptr);
  cors front(&bare);
  HttpResponse r = Serve(front, Req("POST", "/api/mcp"));
  EXPECT_EQ(r.status, 501);
  ExpectCors(r);
  EXPECT_EQ(gateway_.calls, 0);
}

TEST(LimitUploadBody, LimitsOnlyPostOnTheExactUploadPaths) {
  struct Case {
    const char* method;
    const char* path;
    std::uint64_t limit;
  };
  // Paths are compared decoded, so "uploa%64" is "upload" and takes the same limit; otherwise an
  // escape would change how much a client may send. The verb is case-sensitive, and a trailing
  // slash or a longer name is another path. 33'554'432 is 32 MiB.
  const Case cases[] = {
      {"POST", "/api/files/upload", 89'480'536},
      {"POST", "/api/files/uploa%64", 89'480'536},
      {"POST", "/api/scenarios/archive", 33'554'432},
      {"PUT", "/api/files/upload", kOtherBodyLimit},
      {"post", "/api/files/upload", kOtherBodyLimit},
      {"POST", "/api/files/upload/", kOtherBodyLimit},
      {"POST", "/api/scenarios/archive2", kOtherBodyLimit},
      {"POST", "/api/test/echo", kOtherBodyLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(limitUploadBody(c.method, c.path), c.limit) << c.method << " " << c.path;
  // 4 × ⌈64 MiB / 3⌉ + 2 KiB.
  EXPECT_EQ(kFilesUploadLimit, 4 * ((67'108'864 + 2) / 3) + 2048);
}

TEST(LimitUploadBody, TheMcpEndpointTakesSmallBodiesWhateverTheMethod) {
  for (const char* method : {"POST", "DELETE", "GET"}) {
    EXPECT_EQ(limitUploadBody(method, "/api/mcp"), kMcpBodyLimit) << method;
    // "%70" is "p", so an escaped spelling gets no larger limit.
    EXPECT_EQ(limitUploadBody(method, "/api/mc%70"), kMcpBodyLimit) << method;
  }
  EXPECT_EQ(limitUploadBody("POST", "/api/mcp/"), kOtherBodyLimit);
}

// Keeps every responder it is given, to answer later.
class HeldHandler final : public IHttpHandler {
 public:
  // Serve is const, hence the mutable list. Moving the responder into it leaves the request open
  // after Serve returns, until a test replies.
  void Serve(HttpRequest, Responder responder) const override { held.push_back(std::move(responder)); }
  mutable std::vector<Responder> held;
};

TEST(RouterHooks, TheDrainWaitsForRequestsTakenAndRefusesTheRest) {
  Drain drain;
  HeldHandler gateway, mcp;
  Router router(&gateway, &mcp, RouterHooks{.drain = &drain});
  auto before = std::make_shared<testing::Recorder>();
  router.Serve(Req("GET", "/api/test/ping"), Responder(before));
  // The request counts as inside though Serve has returned, because its responder has not been
  // answered.
  EXPECT_EQ(drain.Inside(), 1u);

  drain.Close();
  for (const char* path : {"/api/test/ping", "/api/mcp", "/docs/"}) {
    SCOPED_TRACE(path);
    HttpResponse refused = Serve(router, Req("POST", path));
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.close);
    // The MCP endpoint's refusal has its own wording, so the expected text depends on the path.
    EXPECT_NE(
        refused.body.find(std::string(path) == "/api/mcp" ? "Server is shutting down" : "the server is shutting down"),
        std::string::npos)
        << refused.body;
  }
  // Still the one responder from before the close: the refused requests did not reach the gateway.
  EXPECT_EQ(gateway.held.size(), 1u);
  // A deadline of now makes this a question rather than a wait: one request is still held, so the
  // drain is not idle.
  EXPECT_FALSE(drain.WaitIdle(Context::Clock::now()));
  // The reply itself takes the request out of the drain, which is why WaitIdle succeeds below
  // without more time.
  gateway.held.front().Reply(HttpResponse{});
  ASSERT_TRUE(before->response.has_value());
  EXPECT_TRUE(before->response->close);  // taken before, answered while closing
  EXPECT_TRUE(drain.WaitIdle(Context::Clock::now()));
}

// A dependency that is up or down as the test says.
class SetProbe final : public readiness::IProbe {
 public:
  explicit SetProbe(bool up) : up_(up) {}
  Result<void> Check(const Context&) override {
    if (up_) return {};
    // The text has details that must not reach a client; the table below expects just "database:
    // failed" in the answer.
    return Fail("connection refused to 10.0.0.5 as user quillmoor");
  }

 private:
  bool up_;
};

TEST(RouterHooks, HealthPathsAnswerFromTheReadinessAlsoWhileDraining) {
  using namespace std::chrono_literals;
  Drain drain;
  NamedHandler gateway("gateway"), mcp("mcp");
  // The readiness objects keep using these probes through pointers, so the probes are declared
  // first and destroyed last.
  SetProbe up(true), down(false);
  // Long-cached and asked once first, so that every answer below comes at once.
  readiness::Readiness ready({{"database", &up}}, readiness::Options{.cache = 1h});
  readiness::Readiness not_ready({{"database", &down}, {"object store", &up}}, readiness::Options{.cache = 1h});
  // This first question fills the cache, and with an hour to live the requests below find it
  // filled.
  ASSERT_TRUE(ready.Current().ready);
  ASSERT_FALSE(not_ready.Current().ready);
  Router router(&gateway, &mcp, RouterHooks{.drain = &drain, .readiness = &ready});
  Router failing(&gateway, &mcp, RouterHooks{.readiness = &not_ready});
  Router without(&gateway, &mcp, RouterHooks{.drain = &drain});
  struct Case {
    const Router* router;
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string kOk = "{\"status\":\"ok\"}\n", kReady = "{\"status\":\"ready\"}\n";
  // Health paths match decoded, "%7A" being "z", and ignore the query. A failing dependency
  // changes /readyz alone: /healthz stays 200, since it tells only that the process is alive.
  const Case cases[] = {
      {&router, "GET", "/healthz", 200, kOk},
      {&router, "HEAD", "/healthz?probe=1", 200, kOk},
      {&router, "GET", "/readyz", 200, kReady},
      {&router, "GET", "/ready%7A", 200, kReady},
      {&router, "POST", "/readyz", 405, "{\"status\":\"method not allowed\"}\n"},
      {&router, "GET", "/readyz/", 404, "404 page not found\n"},
      {&failing, "GET", "/readyz", 503, "{\"status\":\"not ready\",\"reason\":\"database: failed\"}\n"},
      {&failing, "GET", "/healthz", 200, kOk},
      {&without, "GET", "/readyz", 404, "404 page not found\n"},  // no readiness, no health paths
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = Serve(*c.router, Req(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.close);
    // Tells the health answers, which are JSON, from the plain-text 404s, which have no such
    // headers to check.
    if (c.body.starts_with("{")) {
      ASSERT_NE(r.Get("Cache-Control"), nullptr);
      EXPECT_EQ(*r.Get("Cache-Control"), "no-store");
      EXPECT_EQ(*r.Get("Content-Type"), "application/json");
    }
  }
  // No health request, nor any of the 404s, was passed on to the gateway.
  EXPECT_EQ(gateway.calls, 0);

  // Draining: not ready (whatever the readiness last saw), alive, and the connection closed after.
  drain.Close();
  HttpResponse readyz = Serve(router, Req("GET", "/readyz"));
  EXPECT_EQ(readyz.status, 503);
  EXPECT_EQ(readyz.body, "{\"status\":\"not ready\",\"reason\":\"draining\"}\n");
  EXPECT_TRUE(readyz.close);
  HttpResponse healthz = Serve(router, Req("GET", "/healthz"));
  EXPECT_EQ(healthz.status, 200);
  // Still alive while draining, but the connection is closed so that the client does not reuse it.
  EXPECT_TRUE(healthz.close);
}

TEST(RouterHooks, RestCallsAreCountedByTheRoutesMethodAndStatus) {
  auto routes = RouteTable::FromService(contract::QuillmoorServerService());
  ASSERT_TRUE(routes.has_value()) << routes.error().Text();
  metrics::Registry registry;
  NamedHandler gateway("gateway"), mcp("mcp");
  // The router gets pointers to the table and the registry, so both are declared before it and
  // outlive it.
  Router router(&gateway, &mcp, RouterHooks{.drain = nullptr, .routes = &*routes, .metrics = &registry});
  // The first element spells out std::pair so that the type of the list can be deduced; the other
  // braces then convert to it.
  for (auto [method, target] : {std::pair{"GET", "/api/test/ping"},
                                {"GET", "/api/test/ping?x=1"},
                                {"POST", "/api/test/echo"},
                                {"GET", "/api/nothing/here"},
                                {"POST", "/api/mcp"},
                                {"GET", "/docs/"}}) {
    (void)Serve(router, Req(method, target));
  }
  std::string text = registry.WriteText();
  auto count = [&](const std::string& series) {
    // Searches the text for the whole series, so the labels must be given in the order in which
    // they are written. The value runs from after the key to the end of the line: a line ending in
    // "} 2" gives "2", and an absent series gives "none".
    std::string key = "quillmoor_requests_total{" + series + "} ";
    std::size_t at = text.find(key);
    return at == std::string::npos ? std::string("none")
                                   : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  };
  // The two pings differ only in their query, so they count as one series.
  EXPECT_EQ(count(R"(transport="rest",method="Ping",code="200")"), "2");
  EXPECT_EQ(count(R"(transport="rest",method="Echo",code="200")"), "1");
  // A path without a route is counted as "unknown" and not by its own text, which keeps invented
  // paths from adding series. The count is 1, so the request for "/docs/" is not in it.
  EXPECT_EQ(count(R"(transport="rest",method="unknown",code="200")"), "1");  // the stand-in gateway's 200
  EXPECT_EQ(text.find("GetTerms"), std::string::npos);                       // not called, not written
  EXPECT_EQ(text.find("mcp"), std::string::npos);                            // counted per tool, by the MCP endpoint
}

}  // namespace
}  // namespace quillmoor::front

namespace quillmoor::front {
namespace {

TEST(EventsPath, NamesTheGameOrTeamStreamAndKeepsTheIdAsSent) {
  struct Case {
    const char* path;
    bool matches;
    bool team;
    const char* raw_id;
  };
  // The fixed parts are compared decoded, "%67ames" being "games" and "%65vents" being "events",
  // but the id is handed on untouched, so "1%32" is not turned into "12" here. An id must be one
  // non-empty segment; whether it is a number is not asked.
  const Case cases[] = {
      {"/api/games/12/events", true, false, "12"},     {"/api/teams/7/events", true, true, "7"},
      {"/api/teams/abc/events", true, true, "abc"},     // the check refuses it, as GetTeamStory does
      {"/api/games/1%32/events", true, false, "1%32"},  // decoded by the check, as by the gateway
      {"/api/%67ames/12/%65vents", true, false, "12"}, {"/api/games/12/events/", false, false, ""},
      {"/api/games//events", false, false, ""},        {"/api/games/12", false, false, ""},
      {"/api/games/1/2/events", false, false, ""},     {"/api/users/12/events", false, false, ""},
      {"/api/games/12/eventsx", false, false, ""},     {"api/games/12/events", false, false, ""},
  };
  for (const Case& c : cases) {
    std::optional<EventsPath> got = MatchEventsPath(c.path);
    ASSERT_EQ(got.has_value(), c.matches) << c.path;
    // Where no match is expected, the team and id columns are fillers and are not compared.
    if (got) {
      EXPECT_EQ((std::pair{got->team, got->raw_id}), (std::pair{c.team, std::string(c.raw_id)})) << c.path;
    }
  }
}

}  // namespace
}  // namespace quillmoor::front
