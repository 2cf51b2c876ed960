/*
 * Drives the MCP server in memory, with no socket: a test builds a Request, passes it to Handle,
 * or to Prepare when it asks whether the work may block, and compares status, headers or body.
 * TestServer and Codec default to the same secret, so a test can issue a session id on its own and
 * the server accepts it. Ended sessions go through MemoryRevocations, which two servers can share
 * and a test can switch to failing. Replies are compared as exact text where the written form
 * matters and as parsed JSON elsewhere.
 */
#include "internal/platform/mcp/server.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace quillmoor::mcp {
namespace {

using nlohmann::json;

// Dereferences the result of FromSecret unchecked, so pass only secrets it accepts. Codecs of
// equal secrets verify each other's ids, which is why an id issued here is good at a server built
// separately.
SessionCodec Codec(std::string_view secret = "s3cret") { return *SessionCodec::FromSecret(secret); }

// A server with two tools: echo answers its arguments as text, boom throws.
Server TestServer(std::string_view secret = "s3cret", ISessionRevocations* revocations = nullptr) {
  // PingListAndCall compares the tools/list reply byte for byte, so the order, descriptions and
  // schemas given here are part of its expected text.
  std::vector<Tool> tools;
  tools.push_back({"echo", "Echoes.", nlohmann::ordered_json{{"type", "object"}}, [](const Context&, const json& args) {
                     // Dumping the arguments shows a test which value reached the tool: {"a":1}
                     // comes back as that text. The false becomes isError in the reply.
                     return ToolResult{args.dump(), false};
                   }});
  // The lambda only throws, so without the explicit return type it would deduce void and not fit a
  // handler that returns a ToolResult.
  tools.push_back({"boom", "Throws.", nlohmann::ordered_json{{"type", "object"}},
                   [](const Context&, const json&) -> ToolResult { throw std::runtime_error("boom"); }});
  // The revocations stay the caller's: a test declares them before its servers, so that they are
  // destroyed after them.
  return Server(ServerInfo{"test-mcp", "1.2.3", "Use the tools."}, std::move(tools), Codec(secret), revocations);
}

// Revocations in memory (the PostgreSQL store has tests of its own); broken fails every lookup.
class MemoryRevocations final : public ISessionRevocations {
 public:
  // Revoking a key twice succeeds and keeps the first expiry, since emplace leaves an existing
  // entry alone.
  Result<void> Revoke(const Context&, std::string_view key, std::chrono::system_clock::time_point expires) override {
    if (broken) return Fail("revocations: down", Code::kUnavailable);
    revoked.emplace(std::string(key), expires);
    return {};
  }
  // Goes by the key alone and ignores the stored expiry. A lookup that fails because of broken is
  // not counted.
  Result<bool> IsRevoked(const Context&, std::string_view key) override {
    if (broken) return Fail("revocations: down", Code::kUnavailable);
    ++lookups;
    return revoked.contains(std::string(key));
  }

  // Revocation key to the expiry handed to Revoke; tests read it directly to see what the server
  // stored.
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> revoked;
  // Lets a test prove that a request was settled without asking the store.
  int lookups = 0;
  bool broken = false;
};

// A well-formed POST. The extra headers are appended and replace nothing, so an extra Content-Type
// would be a second one; a test of media types has to build its own Request.
Request Post(std::string body, HeaderList extra = {}) {
  Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

// The first header of exactly this name, case included, or null. The pointer goes into r, so the
// response must outlive it.
const std::string* HeaderOf(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Parsing throws if the body is not JSON, which fails the test. Comparing parsed values ignores
// key order, so a test that cares about order compares the raw body instead.
json Body(const Response& r) { return json::parse(r.body); }

Response Serve(const Server& s, const Request& r) { return s.Handle(Context(), r); }

TEST(McpServer, InitializeAgreesOnTheClientsVersionWhenServedElseTheNewest) {
  Server server = TestServer();
  struct Case {
    std::string asked;
    // A served version is answered as asked. 2024-10-07 lies before the served ones and 2099-01-01
    // after them, and both get 2025-11-25, so the fallback is the newest version and not the
    // nearest.
    std::string answered;
  } cases[] = {{"2025-11-25", "2025-11-25"},
               {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2024-11-05"},
               {"2024-10-07", "2025-11-25"},
               {"2099-01-01", "2025-11-25"},
               {"", "2025-11-25"}};
  for (const Case& c : cases) {
    Response r = Serve(server, Post(json{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "initialize"},
                                         {"params",
                                          {{"protocolVersion", c.asked},
                                           {"capabilities", json::object()},
                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                                        .dump()));
    ASSERT_EQ(r.status, 200) << c.asked;
    EXPECT_EQ(*HeaderOf(r, "Content-Type"), "application/json");
    // Compared as text, which also pins the key order: protocolVersion, capabilities, serverInfo,
    // instructions.
    EXPECT_EQ(
        r.body,
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + c.answered +
            R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"test-mcp","version":"1.2.3"},"instructions":"Use the tools."}})");
    const std::string* session = HeaderOf(r, "Mcp-Session-Id");
    ASSERT_NE(session, nullptr);
    // The id carries the version agreed on, not the one asked for: after asking for 2099-01-01 it
    // checks back to 2025-11-25.
    EXPECT_EQ(Codec().Check(*session), c.answered);
  }
}

TEST(McpServer, InitializeNeedsAProtocolVersionText) {
  Server server = TestServer();
  // Params missing, params without the version, and the version as the number 20250618. The
  // message itself is well formed, so the error travels in a 200, but no session may be opened for
  // it.
  for (const char* params : {"", R"(,"params":{})", R"(,"params":{"protocolVersion":20250618})"}) {
    Response r = Serve(server, Post(std::string(R"({"jsonrpc":"2.0","id":7,"method":"initialize")") + params + "}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r)["error"]["code"], kInvalidParams) << params;
    EXPECT_EQ(HeaderOf(r, "Mcp-Session-Id"), nullptr);
  }
}

// On a ping, a forged session id gets 404 and a version that is not served gets 400. An initialize
// must pass over both headers, or a client holding a stale session could not start over.
TEST(McpServer, InitializeOpensANewSessionWhateverTheRequestCarries) {
  Server server = TestServer();
  Response r =
      Serve(server, Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                         {{"Mcp-Session-Id", "forged"}, {"MCP-Protocol-Version", "1999-01-01"}}));
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(HeaderOf(r, "Mcp-Session-Id"), nullptr);
}

TEST(McpServer, NotificationsAndClientResponsesGet202WithoutBody) {
  Server server = TestServer();
  // A tools/call without an id is a notification: no error comes back, though boom throws when it
  // is run. An array of nothing but notifications and responses gets the same empty 202, not an
  // empty array.
  for (const char* body :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/unknown","params":{}})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})",
        R"({"jsonrpc":"2.0","id":4,"result":{}})", R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"no"}})",
        R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":5,"result":{}}])"}) {
    Response r = Serve(server, Post(body));
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "") << body;
  }
}

TEST(McpServer, PingListAndCall) {
  Server server = TestServer();
  EXPECT_EQ(Serve(server, Post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")).body,
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // The cursor is accepted but changes nothing: the whole list comes back at once, in the order
  // the tools were registered.
  EXPECT_EQ(
      Serve(server, Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})")).body,
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object"}},)"
      R"({"name":"boom","description":"Throws.","inputSchema":{"type":"object"}}]}})");
  // The tool's text is itself JSON, so its quotes are escaped once more inside the reply: {"a":1}
  // becomes {\"a\":1}.
  EXPECT_EQ(
      Serve(server,
            Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"))
          .body,
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"a\":1}"}],"isError":false}})");
  // Arguments of any type reach the tool as sent; missing ones as null.
  EXPECT_EQ(
      Body(Serve(
          server,
          Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})")))["result"]["content"][0]
                                                                                              ["text"],
      "null");
  EXPECT_EQ(
      Body(Serve(server,
                 Post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":[1]}})")))
          ["result"]["content"][0]["text"],
      "[1]");
}

TEST(McpServer, AToolsTextIsWrittenAsTheTreeWouldDumpIt) {
  // The text item is written straight into the reply: the same bytes as the reply's tree, for
  // escapes, Cyrillic and (replaced as the tree replaces them) bytes that are not UTF-8, alone
  // and in a batch.
  const std::string texts[] = {"", "Дом \"у\" реки\\\n\t\x01\x7f </>", "bad \xff\xC0\x80 tail \xE2\x82", "ok"};
  for (const std::string& text : texts) {
    std::vector<Tool> tools;
    // The handler refers to text by reference, which holds because the server lives only for this
    // pass of the loop. Only "ok" sets the error flag, so both values of isError are compared.
    tools.push_back({"say", "Says.", nlohmann::ordered_json{{"type", "object"}}, [&](const Context&, const json&) {
                       return ToolResult{text, text == "ok"};
                     }});
    Server server(ServerInfo{"test-mcp", "1.2.3", ""}, std::move(tools), Codec(), nullptr);
    // ordered_json writes keys as they were inserted, so these assignments must follow the order
    // of the server's reply, with content before isError.
    nlohmann::ordered_json want;
    want["jsonrpc"] = "2.0";
    want["id"] = "q";
    want["result"]["content"] = nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}});
    want["result"]["isError"] = text == "ok";
    // With replace, dump writes U+FFFD for bytes that are not UTF-8; its default handler would
    // throw on the third text.
    const std::string one = want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string call = R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"say"}})";
    EXPECT_EQ(Serve(server, Post(call)).body, one);
    // The batch reply must be the single reply twice with a bare comma between, so an item's bytes
    // do not depend on whether it came alone.
    EXPECT_EQ(Serve(server, Post("[" + call + "," + call + "]", {{"MCP-Protocol-Version", "2025-03-26"}})).body,
              "[" + one + "," + one + "]");
  }
}

TEST(McpServer, RequestErrorsAreJsonRpcErrorsWithTheRequestsId) {
  Server server = TestServer();
  // These messages are well formed, so the status stays 200 and the error is in the body. An
  // unknown tool counts as invalid params, not as an unknown method. Params in an array are
  // refused even for ping, which needs none. The exception boom throws has to end up as an
  // internal error under the request's id instead of escaping Handle.
  struct Case {
    const char* body;
    int code;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["echo"]})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boom"}})", kInternalError},
  };
  for (const Case& c : cases) {
    Response r = Serve(server, Post(c.body));
    EXPECT_EQ(r.status, 200) << c.body;
    json body = Body(r);
    EXPECT_EQ(body["id"], 1) << c.body;
    EXPECT_EQ(body["error"]["code"], c.code) << c.body;
    // The wording of the message is left free; only its type is checked.
    EXPECT_TRUE(body["error"]["message"].is_string());
  }
}

// A message must be exactly one thing: a method without a result, or an id with either a result or
// an error. Having both, or neither, is a fault of the message itself, so the status is 400 here
// and not 200.
TEST(McpServer, MalformedMessagesAre400WithInvalidRequest) {
  Server server = TestServer();
  // The id is echoed if it is usable, even when the rest is refused, and is null otherwise. 1.5,
  // 1e3 and the 30-digit number are not usable: the JSON parser holds them as floating point, so
  // they could not be returned as sent.
  struct Case {
    const char* body;
    json id;  // the id echoed
  } cases[] = {
      {R"(5)", nullptr},
      {R"("ping")", nullptr},
      {R"(null)", nullptr},
      {R"({})", nullptr},
      {R"({"id":1,"method":"ping"})", 1},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 1},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":null})", 1},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","result":{}})", 1},
      {R"({"jsonrpc":"2.0","id":1})", 1},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})", 1},
      {R"({"jsonrpc":"2.0","result":{}})", nullptr},
  };
  for (const Case& c : cases) {
    Response r = Serve(server, Post(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    json body = Body(r);
    EXPECT_EQ(body["error"]["code"], kInvalidRequest) << c.body;
    EXPECT_EQ(body["id"], c.id) << c.body;
  }
}

TEST(McpServer, IdsComeBackExactly) {
  Server server = TestServer();
  for (const char* id : {"0", "-1", "9223372036854775807", "-9223372036854775808", "18446744073709551615", R"("")",
                         R"("a\u0000b")", R"("ид")"}) {
    Response r = Serve(server, Post(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}"));
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

TEST(McpServer, BodiesThatAreNotJsonAre400ParseErrors) {
  Server server = TestServer();
  // Bytes that are not UTF-8 count as a parse error, as do a trailing comma and a second value
  // after a complete one. No id can be read from such a body, so the whole reply is fixed, with a
  // null id.
  for (const char* body : {"", "{", "{\"jsonrpc\":\"2.0\",}", "nul", "\xff\xfe", "{\"a\":\"\xc3\"}", "[1,]", "{} {}"}) {
    Response r = Serve(server, Post(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
}

// An array of n pings with ids from 0 to n - 1; Batch(2) holds ids 0 and 1, and Batch(0) is "[]".
std::string Batch(std::size_t n) {
  std::string body = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) body += ",";
    body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})";
  }
  return body + "]";
}

TEST(McpServer, BatchesAnswerEachRequestInOrder) {
  Server server = TestServer();
  Response r =
      Serve(server, Post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                         R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                         R"(5,)"
                         R"({"jsonrpc":"2.0","id":2,"method":"nope"},)"
                         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}}])"));
  ASSERT_EQ(r.status, 200);
  json body = Body(r);
  // Five entries give four answers. The notification has none, so body[1] answers the bare 5 and
  // body[2] the unknown method. The 5 would be a 400 if sent alone, but here it gets an error with
  // a null id and its neighbours are still served.
  ASSERT_EQ(body.size(), 4u);
  EXPECT_EQ(body[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(body[1]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(body[1]["id"], nullptr);
  EXPECT_EQ(body[2]["error"]["code"], kMethodNotFound);
  EXPECT_EQ(body[3]["id"], 3);
  // The bound is inclusive: kMaxBatch entries are served, and the next test sends one more and is
  // refused.
  EXPECT_EQ(Body(Serve(server, Post(Batch(kMaxBatch)))).size(), kMaxBatch);
}

TEST(McpServer, BatchesOutsideTheirProtocolVersionOrBoundAreRefused) {
  Server server = TestServer();
  std::string session_0618 = *Codec().Issue("2025-06-18");
  std::string session_0326 = *Codec().Issue("2025-03-26");
  // The version that decides comes from the header first, then from the session: a 2025-06-18
  // session alone is refused, but with a 2025-03-26 header it is served. With neither, a batch is
  // accepted. An initialize may not come in a batch, even when it asks for 2025-03-26.
  struct Case {
    std::string body;
    HeaderList headers;
    int status;
  } cases[] = {
      {"[]", {}, 400},
      {Batch(kMaxBatch + 1), {}, 400},
      {Batch(1000), {}, 400},
      {Batch(2), {{"MCP-Protocol-Version", "2025-06-18"}}, 400},
      {Batch(2), {{"MCP-Protocol-Version", "2025-11-25"}}, 400},
      {Batch(2), {{"MCP-Protocol-Version", "2024-11-05"}}, 400},
      {Batch(2), {{"Mcp-Session-Id", session_0618}}, 400},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])", {}, 400},
      {Batch(2), {}, 200},
      {Batch(2), {{"Mcp-Session-Id", session_0326}}, 200},
      {Batch(2), {{"Mcp-Session-Id", session_0618}, {"MCP-Protocol-Version", "2025-03-26"}}, 200},
  };
  for (const Case& c : cases) {
    Response r = Serve(server, Post(c.body, c.headers));
    // Cut to 80 characters so that a failing batch of 1000 entries does not flood the output.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    if (c.status == 400) {
      EXPECT_EQ(Body(r)["error"]["code"], kInvalidRequest);
    }
  }
}

TEST(McpServer, SessionIdsAreCheckedAndRequestsWithoutOneServed) {
  Server server = TestServer();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string good = *Codec().Issue("2025-06-18");
  // Well formed and unexpired, but tagged with the key of another secret, so only the tag check
  // can refuse it.
  std::string foreign = *Codec("another secret").Issue("2025-06-18");
  EXPECT_EQ(Serve(server, Post(ping)).status, 200);
  EXPECT_EQ(Serve(server, Post(ping, {{"Mcp-Session-Id", good}})).status, 200);
  // Header names match in either case.
  EXPECT_EQ(Serve(server, Post(ping, {{"mcp-session-id", good}})).status, 200);
  // The reply is the same whatever is wrong with the id, so a client needs one reaction only: open
  // a new session.
  for (const std::string& bad : {std::string("forged"), std::string(""), foreign, good + "0"}) {
    Response r = Serve(server, Post(ping, {{"Mcp-Session-Id", bad}}));
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(Body(r)["error"]["code"], kSessionNotFound);
  }
  // Notifications are checked the same way.
  EXPECT_EQ(Serve(server, Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"Mcp-Session-Id", "x"}}))
                .status,
            404);
  // A repeated header is refused as a bad request even though both values are the same good id;
  // the server does not pick one.
  EXPECT_EQ(Serve(server, Post(ping, {{"Mcp-Session-Id", good}, {"Mcp-Session-Id", good}})).status, 400);
}

TEST(McpServer, TheProtocolVersionHeaderMustBeServed) {
  Server server = TestServer();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Runs over the server's own list, so a version added there is tested without a change here.
  for (std::string_view v : kProtocolVersions) {
    EXPECT_EQ(Serve(server, Post(ping, {{"MCP-Protocol-Version", std::string(v)}})).status, 200) << v;
  }
  // Values are compared exactly: the trailing space in the last one is enough for a refusal. The
  // code is kTransportError, which sets a bad header apart from a bad message.
  for (const char* v : {"2024-10-07", "", "latest", "2025-06-18 "}) {
    Response r = Serve(server, Post(ping, {{"mcp-protocol-version", v}}));
    EXPECT_EQ(r.status, 400) << v;
    EXPECT_EQ(Body(r)["error"]["code"], kTransportError);
  }
}

TEST(McpServer, WithoutRevocationsDeleteEndsNothingButChecksTheSession) {
  Server server = TestServer();
  Request del;
  del.method = "DELETE";
  // No session id is a bad request (400), while a forged one names an unknown session (404).
  EXPECT_EQ(Serve(server, del).status, 400);
  del.headers = {{"Mcp-Session-Id", "forged"}};
  EXPECT_EQ(Serve(server, del).status, 404);
  del.headers = {{"Mcp-Session-Id", *Codec().Issue("2025-11-25")}};
  Response r = Serve(server, del);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST(McpServer, ADeletedSessionIsUnknownToEveryServerOfItsRevocations) {
  MemoryRevocations revocations;
  Server first = TestServer("s3cret", &revocations);
  Server second = TestServer("s3cret", &revocations);  // another process on the same store
  // Two sessions of one version: other must survive the end of session, which shows that a
  // revocation hits one id and not the whole version.
  const std::string session = *Codec().Issue("2025-06-18");
  const std::string other = *Codec().Issue("2025-06-18");
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  Request del;
  del.method = "DELETE";
  del.headers = {{"Mcp-Session-Id", session}};

  // Split into Prepare and Run so that MayBlock can be read in between: with a store behind it, a
  // DELETE may have to wait.
  Prepared deleting = first.Prepare(del);
  EXPECT_TRUE(deleting.MayBlock());
  Response r = deleting.Run(Context());
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(revocations.revoked.size(), 1u);
  // The store gets a key derived from the id, not the id itself. The expiry is the session's own:
  // from then on the codec refuses the id anyway, so the entry has done its work.
  EXPECT_EQ(revocations.revoked.begin()->first, SessionCodec::RevocationKey(session));
  EXPECT_EQ(revocations.revoked.begin()->second, SessionCodec::ExpiresAt(session));

  // The second server did not see the DELETE and can know of it only through the shared store.
  for (const Server* server : {&first, &second}) {
    Response refused = Serve(*server, Post(ping, {{"Mcp-Session-Id", session}}));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(Body(refused)["error"]["code"], kSessionNotFound);
    EXPECT_EQ(Serve(*server, del).status, 404);  // ended once
    EXPECT_EQ(Serve(*server, Post(ping, {{"Mcp-Session-Id", other}})).status, 200);
  }
  // A new session for the same client, whatever stale id it still sends.
  Response again =
      Serve(second, Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                         {{"Mcp-Session-Id", session}}));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(*HeaderOf(again, "Mcp-Session-Id"), session);
  // Requests without a session, and forged ones, cost no lookup.
  const int lookups = revocations.lookups;
  EXPECT_FALSE(first.Prepare(Post(ping)).MayBlock());
  EXPECT_EQ(Serve(first, Post(ping, {{"Mcp-Session-Id", session + "0"}})).status, 404);
  // The altered id would be a 404 either way, so the status cannot tell why it was refused. The
  // unchanged count does: the codec rejects the tag before the store is asked.
  EXPECT_EQ(revocations.lookups, lookups);

  // The session other is good, but with the store down the server cannot tell whether it was
  // ended. Serving it would revive deleted sessions during an outage, and a 404 would make clients
  // drop good ones, so the answer is 503 with a hint to retry.
  revocations.broken = true;
  Response down = Serve(first, Post(ping, {{"Mcp-Session-Id", other}}));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(*HeaderOf(down, "Retry-After"), "1");
  EXPECT_EQ(Serve(first, Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})",
                              {{"Mcp-Session-Id", other}}))
                .status,
            503);
}

TEST(McpServer, OtherMethodsAre405) {
  Server server = TestServer();
  // Methods are case-sensitive, so "get" is as unknown as PUT. GET with this Accept is how an MCP
  // client asks for an event stream, and the 405 tells it that none is offered.
  for (const char* method : {"GET", "PUT", "PATCH", "HEAD", "get"}) {
    Request r;
    r.method = method;
    r.headers = {{"Accept", "text/event-stream"}};
    Response out = Serve(server, r);
    EXPECT_EQ(out.status, 405) << method;
    EXPECT_EQ(*HeaderOf(out, "Allow"), "POST, DELETE");
  }
}

TEST(McpServer, MediaTypesAndSizeAreChecked) {
  Server server = TestServer();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Builds the request by hand because Post would add its own Content-Type and Accept.
  auto with = [&](HeaderList headers) {
    Request r;
    r.method = "POST";
    r.headers = std::move(headers);
    r.body = ping;
    return Serve(server, r).status;
  };
  // A missing Accept admits JSON. The media type is matched without regard to case or parameters,
  // and wildcards count.
  EXPECT_EQ(with({{"Content-Type", "application/json"}}), 200);
  EXPECT_EQ(with({{"Content-Type", "Application/JSON; charset=utf-8"}, {"Accept", "*/*"}}), 200);
  EXPECT_EQ(with({{"Content-Type", "application/json"}, {"Accept", "text/event-stream;q=1, application/*"}}), 200);
  EXPECT_EQ(with({}), 415);
  EXPECT_EQ(with({{"Content-Type", "text/plain"}}), 415);
  // Two Content-Type headers are refused even when they agree.
  EXPECT_EQ(with({{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}), 415);
  // Replies are plain JSON, so a client that takes only an event stream cannot be answered.
  EXPECT_EQ(with({{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}}), 406);
  // The body is not large at all: the server goes by the flag its caller sets and does not
  // measure.
  Request big = Post("");
  big.body_too_large = true;
  EXPECT_EQ(Serve(server, big).status, 413);
}

TEST(McpServer, OnlyToolCallsAreHandedToWorkers) {
  Server server = TestServer();
  EXPECT_TRUE(
      server.Prepare(Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})")).MayBlock());
  // One tools/call is enough to make a whole batch block, even this one, which names no tool.
  EXPECT_TRUE(
      server
          .Prepare(Post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"tools/call"}])"))
          .MayBlock());
  EXPECT_FALSE(server.Prepare(Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).MayBlock());
  // As a notification the call needs no answer, so there is no work to hand over; the broken body
  // after it is likewise settled at once.
  EXPECT_FALSE(server.Prepare(Post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})")).MayBlock());
  EXPECT_FALSE(server.Prepare(Post("{")).MayBlock());
}

TEST(McpServer, TheCallsContextReachesTheTool) {
  std::vector<Tool> tools;
  tools.push_back({"done", "", nlohmann::ordered_json::object(), [](const Context& ctx, const json&) {
                     return ToolResult{ctx.Done() ? "done" : "live", false};
                   }});
  Server server(ServerInfo{}, std::move(tools), Codec());
  // Cancelled before Handle is called, so the tool sees a finished context without a second thread
  // or any timing. The tool still runs and its result is returned as usual; stopping early is left
  // to the tool.
  auto source = std::make_shared<CancelSource>();
  Context ctx = Context().WithCancel(&source);
  source->Cancel();
  Response r = server.Handle(ctx, Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"done"}})"));
  EXPECT_EQ(Body(r)["result"]["content"][0]["text"], "done");
}

}  // namespace
}  // namespace quillmoor::mcp
