// The MCP endpoint on the front: which answers are made on the I/O thread and which on workers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/quillmoor_server/front/router.h"

namespace quillmoor::front {
namespace {

using nlohmann::json;

// An exchange answered from any thread: remembers the answer and the thread that gave it.
class Exchange final : public IExchange {
 public:
  // The answer and its thread are stored under one lock, so a waiter that sees the answer also
  // sees the thread id that belongs to it.
  void Reply(HttpResponse r) override {
    std::lock_guard lock(mu_);
    response_ = std::move(r);
    thread_ = std::this_thread::get_id();
    done_.notify_all();
  }
  // Stored without the mutex, so the hook has to be set before Serve returns for the test to read
  // it without a race.
  void OnCancel(std::function<void()> hook) override { cancel = std::move(hook); }

  // The answer, waiting at most a few seconds for it.
  std::optional<HttpResponse> Wait(std::thread::id* thread = nullptr) {
    std::unique_lock lock(mu_);
    // The predicate returns at once when the answer came before the wait began, and ignores
    // spurious wake-ups. After five seconds without an answer the optional returned below is still
    // empty.
    done_.wait_for(lock, std::chrono::seconds(5), [&] { return response_.has_value(); });
    if (thread) *thread = thread_;
    return response_;
  }
  std::optional<HttpResponse> Now() {
    std::lock_guard lock(mu_);
    return response_;
  }

  // Empty until the handler registers a hook, which is how a test can tell whether one was
  // registered at all.
  std::function<void()> cancel;

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<HttpResponse> response_;
  std::thread::id thread_;
};

// "wait" runs until its context ends (or 5 s pass) and tells which came first.
mcp::Server TestServer() {
  std::vector<mcp::Tool> tools;
  tools.push_back({"wait", "", nlohmann::ordered_json::object(), [](const Context& ctx, const json&) {
                     auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                     // The context is polled every 2 ms, so a cancelled call finishes soon after;
                     // the deadline keeps a call that is never cancelled from holding its worker
                     // for good.
                     while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                     }
                     return mcp::ToolResult{ctx.Done() ? "ended" : "timed out", false};
                   }});
  tools.push_back({"now", "", nlohmann::ordered_json::object(), [](const Context&, const json&) {
                     return mcp::ToolResult{"now", false};
                   }});
  return mcp::Server(mcp::ServerInfo{}, std::move(tools), *mcp::SessionCodec::FromSecret("s"));
}

HttpRequest Post(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.target = r.path = "/api/mcp";
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  r.body = std::move(body);
  return r;
}

TEST(McpEndpoint, AnswersWithoutToolsAreMadeOnTheCallingThread) {
  mcp::Server server = TestServer();
  // The pool is declared before the endpoint that uses it, so it is destroyed after it; the
  // server, declared first, goes last.
  WorkerPool workers("t", 1, 8);
  auto endpoint = NewMcpHandler(server, workers);
  for (const char* body : {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "not json"}) {
    auto ex = std::make_shared<Exchange>();
    endpoint->Serve(Post(body), Responder(ex));
    // Now does not wait, so an answer still being made on a worker would normally show up here as
    // missing. Text that is not JSON is answered in place too.
    ASSERT_TRUE(ex->Now().has_value()) << body;  // before Serve returned
  }
}

TEST(McpEndpoint, ToolCallsRunOnWorkersAndEndWhenTheClientGoes) {
  mcp::Server server = TestServer();
  WorkerPool workers("t", 2, 8);
  auto endpoint = NewMcpHandler(server, workers);

  auto quick = std::make_shared<Exchange>();
  endpoint->Serve(Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"now"}})"), Responder(quick));
  std::thread::id replied;
  auto r = quick->Wait(&replied);
  ASSERT_TRUE(r.has_value());
  // A different thread id proves that the reply was not made inside Serve on the test's own
  // thread.
  EXPECT_NE(replied, std::this_thread::get_id());
  EXPECT_EQ(json::parse(r->body)["result"]["content"][0]["text"], "now");
  EXPECT_EQ(*r->Get("Content-Type"), "application/json");

  auto slow = std::make_shared<Exchange>();
  endpoint->Serve(Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})"), Responder(slow));
  // The tool can't have finished yet: its context has not ended and its five seconds have not
  // passed.
  EXPECT_FALSE(slow->Now().has_value());
  ASSERT_TRUE(slow->cancel);
  // The hook must end the context that the running tool polls. If it did not, the text would be
  // "timed out" rather than "ended", or the wait would give up first.
  slow->cancel();
  r = slow->Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::parse(r->body)["result"]["content"][0]["text"], "ended");
}

TEST(McpEndpoint, AFullQueueIsAnswered503AtOnce) {
  mcp::Server server = TestServer();
  WorkerPool workers("t", 1, 0);
  auto endpoint = NewMcpHandler(server, workers);
  auto ex = std::make_shared<Exchange>();
  endpoint->Serve(Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"now"}})"), Responder(ex));
  // Read without waiting: the refusal has to be made by the calling thread, since no worker takes
  // the call.
  auto r = ex->Now();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  // The refusal carries a JSON-RPC error object besides the HTTP status, so a client that reads
  // only the body still learns of it.
  EXPECT_EQ(json::parse(r->body)["error"]["code"], mcp::kTransportError);
}

}  // namespace
}  // namespace quillmoor::front
