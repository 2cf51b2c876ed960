// The Beast server over real sockets: keep-alive, pipelining, body limits, 100-continue,
// refusal of malformed input, and cancellation when the client goes away.
#include "cmd/quillmoor_server/front/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

using ::quillmoor::test::IsOk;

// Answers "<method> <path>?<query> body=<n> peer=<peer>", or the too-large answer; "/hold"
// keeps the answer until the test releases it and reports a cancel; "/later?<n>" answers n
// bytes from a thread of its own, as the gateway does from gRPC's threads.
class EchoHandler final : public IHttpHandler {
 public:
  void Serve(HttpRequest request, Responder responder) const override {
    if (request.body_too_large) {
      responder.Reply(writeTooLargeError(json_));
      return;
    }
    if (request.path == "/hold") {
      std::lock_guard lock(mu_);
      held_.emplace(responder);
      responder.OnCancel([this] {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        cv_.notify_all();
      });
      cv_.notify_all();
      return;
    }
    if (request.path == "/throw") throw std::runtime_error("a fault in the handler");
    if (request.path == "/header-size") {
      std::size_t size = 0;
      for (const Header& h : request.headers) size += h.name.size() + h.value.size();
      HttpResponse r;
      r.body = std::to_string(size);
      responder.Reply(std::move(r));
      return;
    }
    if (request.path == "/later") {
      std::size_t n = std::stoul(request.query);
      std::thread([responder, n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the I/O thread is waiting again
        HttpResponse r;
        r.body.resize(n);
        for (std::size_t i = 0; i < n; ++i) r.body[i] = static_cast<char>('a' + i % 26);
        responder.Reply(std::move(r));
      }).detach();
      return;
    }
    HttpResponse r;
    r.Set("Content-Type", "text/plain");
    if (request.path == "/inject") r.Set("X-Test", "a\r\nSet-Cookie: stolen=1");
    r.body = request.method + " " + request.path + "?" + request.query +
             " body=" + std::to_string(request.body.size()) + " peer=" + request.peer;
    responder.Reply(std::move(r));
  }

  bool WaitHeld() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.has_value(); });
  }
  bool WaitCancelled() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return cancelled_; });
  }
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void Release() const {
    std::lock_guard lock(mu_);
    HttpResponse r;
    r.body = "late";
    held_->Reply(std::move(r));
    held_.reset();  // the connection must not outlive the server
  }
  // Ready for another held request.
  void Forget() const {
    std::lock_guard lock(mu_);
    held_.reset();
    cancelled_ = false;
  }

 private:
  JsonMarshaler json_{JsonWriteOptions{}};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::optional<Responder> held_;
  mutable bool cancelled_ = false;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        &handler_,
        HttpServerOptions{.threads = 2, .header_limit = 4096, .body_limit = [](std::string_view, std::string_view p) {
                            return p == "/small" ? std::uint64_t{10} : std::uint64_t{1 << 20};
                          }});
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_THAT(port, IsOk());
    port_ = *port;
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }

  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{.tv_sec = 20, .tv_usec = 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything the server sends until it closes the connection.
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // One response: head and Content-Length body (no body for an answer to HEAD).
  static std::string ReadOne(int fd, std::string& carry, bool head_only = false) {
    std::vector<char> buf(64 * 1024);
    std::size_t need = std::string::npos;
    while (true) {
      if (need == std::string::npos) {
        if (std::size_t end = carry.find("\r\n\r\n"); end != std::string::npos) {
          std::size_t length = 0;
          std::size_t cl = carry.find("Content-Length: ");
          if (cl != std::string::npos && cl < end && !head_only) length = std::stoul(carry.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      if (need != std::string::npos && carry.size() >= need) {
        std::string one = carry.substr(0, need);
        carry.erase(0, need);
        return one;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return std::exchange(carry, "");
      carry.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  static std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

  EchoHandler handler_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpServerTest, KeepsTheConnectionAliveAndAnswersPipelinedRequestsInOrder) {
  int fd = Connect();
  std::string carry;
  Send(fd, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "GET /a?x=1 body=0 peer=127.0.0.1");
  Send(fd,
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /c HTTP/1.1\r\nHost: h\r\n\r\n"
       "PUT /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "POST /b? body=3 peer=127.0.0.1");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "GET /c? body=0 peer=127.0.0.1");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "PUT /d? body=3 peer=127.0.0.1");
  Send(fd, "GET /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string last = ReadAll(fd);
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
  EXPECT_EQ(Body(last), "GET /e? body=0 peer=127.0.0.1");
  ::close(fd);
}

// Answers made off the I/O thread go out whole and in order, also when the socket takes only
// part of one at once (the rest is then written by the connection's own thread).
TEST_F(HttpServerTest, AnswersMadeOnAnotherThreadArriveWholeAndInOrder) {
  auto expected = [](std::size_t n) {
    std::string body(n, ' ');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
  };
  for (std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{16} << 20}) {
    SCOPED_TRACE(n);
    int fd = Connect();
    std::string carry;
    // Pipelined: the second waits in the buffer until the first answer is out.
    Send(fd, "GET /later?" + std::to_string(n) + " HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string first = ReadOne(fd, carry);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
    EXPECT_EQ(Body(first).size(), n);
    EXPECT_TRUE(Body(first) == expected(n));
    EXPECT_EQ(Body(ReadOne(fd, carry)), "GET /after? body=0 peer=127.0.0.1");
    // And the connection goes on serving.
    Send(fd, "HEAD /later?" + std::to_string(n) + " HTTP/1.1\r\nHost: h\r\n\r\nGET /last HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string head = ReadOne(fd, carry, /*head_only=*/true);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(Body(head), "");
    EXPECT_EQ(Body(ReadOne(fd, carry)), "GET /last? body=0 peer=127.0.0.1");
    ::close(fd);
  }
}

// After a large body the connection gives its read buffer back while it waits for the next
// request, never while a read of it is still outstanding.
TEST_F(HttpServerTest, AConnectionThatReadALargeBodyServesTheNextRequests) {
  int fd = Connect();
  std::string carry;
  const std::string body(300'000, 'b');
  for (int i = 0; i < 3; ++i) {
    Send(fd, "POST /later?5 HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(Body(ReadOne(fd, carry)), "abcde");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the answer is out, the next head awaited
    Send(fd, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(ReadOne(fd, carry)), "GET /next? body=0 peer=127.0.0.1");
  }
  ::close(fd);
}

TEST_F(HttpServerTest, AnswersABodyOverItsLimitAndClosesTheConnection) {
  const char* requests[] = {
      "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n12345678901GET /after HTTP/1.1\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n78901\r\n0\r\n\r\n",
      "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\nExpect: 100-continue\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    int fd = Connect();
    Send(fd, request);
    std::string all = ReadAll(fd);  // ends: the server closed the connection
    EXPECT_TRUE(all.starts_with("HTTP/1.1 413 ")) << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos);
    EXPECT_EQ(Body(all), "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n");
    EXPECT_EQ(all.find("/after"), std::string::npos);
    ::close(fd);
  }
  int fd = Connect();
  std::string carry;
  Send(fd, "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n1234567890");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "POST /small? body=10 peer=127.0.0.1");
  ::close(fd);
}

TEST_F(HttpServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  int fd = Connect();
  std::string carry;
  Send(fd, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(ReadOne(fd, carry).starts_with("HTTP/1.1 100 Continue\r\n"));
  Send(fd, "data");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "POST /x? body=4 peer=127.0.0.1");
  ::close(fd);
}

TEST_F(HttpServerTest, RefusesMalformedRequestsCleanlyAndKeepsServing) {
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(8000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /" + std::string(8000, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "HTTP/1.1 400 "},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 "},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
      {"GET x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      // Trailers are held to the head's limit, whether one field or many outgrow it.
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           std::string(5000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
           Repeat("X-T: 0123456789\r\n", 300) + "\r\n",
       "HTTP/1.1 431 "},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
           std::string(2 << 20, 't') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      // A chunk-size line longer than the read buffer holds.
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + std::string(1 << 20, 'e') +
           "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    int fd = Connect();
    Send(fd, c.request);
    std::string all = ReadAll(fd);
    EXPECT_TRUE(all.starts_with(c.status)) << all.substr(0, 200);
    EXPECT_NE(all.find("\"code\":3"), std::string::npos) << all.substr(0, 200);
    ::close(fd);
  }
  int fd = Connect();
  std::string carry;
  Send(fd, "GET http://h/abs?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadOne(fd, carry)), "GET /abs?q=1 body=0 peer=127.0.0.1");
  ::close(fd);
}

// A client that sends its bytes one at a time: Beast's chunk parser, handed the last chunk in
// such pieces, would stop the process on an assertion.
TEST_F(HttpServerTest, ReadsAChunkedBodyThatArrivesByteByByte) {
  const std::string head = "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string body : {"0\r\nX-T: 1\r\n\r\n", "0\r\n\r\n", "2\r\nab\r\n0\r\nX-T: 1\r\n\r\n"}) {
    SCOPED_TRACE(body);
    int fd = Connect();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string carry;
    Send(fd, head);
    for (char c : body) {
      Send(fd, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Body(ReadOne(fd, carry)),
              "POST /t? body=" + std::string(body.starts_with("2") ? "2" : "0") + " peer=127.0.0.1");
    ::close(fd);
  }
}

TEST_F(HttpServerTest, AThrowingHandlerEndsItsOwnConnectionAlone) {
  int fd = Connect();
  Send(fd, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadAll(fd), "");  // closed, the pipelined request never served
  ::close(fd);
  for (int i = 0; i < 4; ++i) {  // every I/O thread goes on serving
    int again = Connect();
    std::string carry;
    Send(again, "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(ReadOne(again, carry)), "GET /ok? body=0 peer=127.0.0.1");
    ::close(again);
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryTheLengthWithoutTheBody) {
  int fd = Connect();
  Send(fd, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /g HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string all = ReadAll(fd);
  std::string body = "HEAD /h? body=0 peer=127.0.0.1";
  EXPECT_NE(all.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(all.find(body), std::string::npos);
  EXPECT_NE(all.find("GET /g? body=0"), std::string::npos);
  ::close(fd);
}

TEST_F(HttpServerTest, ClientThatGoesAwayCancelsThePendingAnswer) {
  int fd = Connect();
  Send(fd, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(handler_.WaitHeld());
  ::close(fd);
  EXPECT_TRUE(handler_.WaitCancelled());
  handler_.Release();  // a late answer to a gone client is dropped
  int again = Connect();
  std::string carry;
  Send(again, "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadOne(again, carry)), "GET /ok? body=0 peer=127.0.0.1");
  ::close(again);
}

// A client that half-closes once it has sent its requests still gets every answer, an
// HTTP/1.1 one maybe after an interim "100 Continue"; then the connection ends.
TEST_F(HttpServerTest, AClientThatHalfClosesGetsItsAnswers) {
  struct Case {
    std::string requests;
    std::string answers;  // the bodies, in order
  };
  const Case cases[] = {
      {"GET /hold HTTP/1.1\r\nHost: h\r\n\r\n", "late"},
      {"POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "late"},
      {"POST /hold HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "late"},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /hold HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a? body=0 peer=127.0.0.1|late"},
      {"GET /hold HTTP/1.0\r\n\r\n", "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    handler_.Forget();
    int fd = Connect();
    Send(fd, c.requests);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    ASSERT_TRUE(handler_.WaitHeld());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server has read the end
    EXPECT_FALSE(handler_.Cancelled());
    handler_.Release();
    std::string all = ReadAll(fd);  // ends: the server closes once the answers are out
    std::string bodies;
    std::string_view rest = all;
    while (!rest.empty()) {
      std::size_t end = rest.find("\r\n\r\n");
      ASSERT_NE(end, std::string_view::npos) << all;
      std::string_view head = rest.substr(0, end);
      rest.remove_prefix(end + 4);
      if (head == "HTTP/1.1 100 Continue") continue;
      EXPECT_TRUE(head.starts_with(c.requests.ends_with("HTTP/1.0\r\n\r\n") ? "HTTP/1.0 200 " : "HTTP/1.1 200 "))
          << all;
      std::size_t at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string_view::npos) << all;
      std::size_t length = std::stoul(std::string(head.substr(at + 16)));
      bodies += (bodies.empty() ? "" : "|") + std::string(rest.substr(0, length));
      rest.remove_prefix(std::min(length, rest.size()));
    }
    EXPECT_EQ(bodies, c.answers) << all;
    ::close(fd);
  }
}

// A client that leaves while its answer is made cancels it, whether it closes its socket or
// resets the connection.
TEST_F(HttpServerTest, AClientThatHangsUpCancelsItsCall) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    handler_.Forget();
    int fd = Connect();
    Send(fd, "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(handler_.WaitHeld());
    if (reset) {
      linger hard{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    EXPECT_TRUE(handler_.WaitCancelled());
    handler_.Release();
  }
}

TEST_F(HttpServerTest, AnHttp10RequestGetsOneAnswerAndTheConnectionCloses) {
  int fd = Connect();
  Send(fd, "GET /old HTTP/1.0\r\n\r\n");
  std::string all = ReadAll(fd);
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 ")) << all;
  EXPECT_EQ(Body(all), "GET /old? body=0 peer=127.0.0.1");
  ::close(fd);
}

TEST_F(HttpServerTest, DropsHeadersThatWouldBreakTheHeaderBlock) {
  int fd = Connect();
  Send(fd, "GET /inject HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string all = ReadAll(fd);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 ")) << all;
  EXPECT_EQ(all.find("Set-Cookie"), std::string::npos) << all;
  EXPECT_EQ(all.find("X-Test"), std::string::npos) << all;
  ::close(fd);
}

// With the server's own head limit, fields beyond the 16-bit sizes of Beast's field storage
// are refused (and those within it kept whole), never a std::length_error.
TEST(HttpServerHeadLimit, RefusesAHeadOverTheLimitAndKeepsLargeFieldsWithinIt) {
  EchoHandler handler;
  HttpServer server(&handler, HttpServerOptions{.threads = 1, .body_limit = nullptr});
  auto port = server.Listen("127.0.0.1:0");
  ASSERT_THAT(port, IsOk());
  std::thread serving([&] { server.Serve(); });
  auto exchange = [&](const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(*port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string_view data = request;
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  struct Case {
    std::string request;
    std::string answer_start;
  };
  const std::string close = "Connection: close\r\nHost: h\r\n";
  const Case cases[] = {
      {"GET /header-size HTTP/1.1\r\n" + close + "X-Big: " + std::string(65'534, 'v') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /header-size HTTP/1.1\r\n" + close + "X" + std::string(65'534, 'n') + ": 1\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /header-size HTTP/1.1\r\n" + close + "X-Big: " + std::string(900'000, 'v') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /header-size HTTP/1.1\r\n" + close + "X-Big: " + std::string(60'000, 'v') + "\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    std::string answer = exchange(c.request);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer.substr(0, 200);
    if (c.answer_start == "HTTP/1.1 200 ") {
      EXPECT_TRUE(
          answer.ends_with("\r\n\r\n" + std::to_string(std::string("Connection").size() + 5 + 4 + 1 + 5 + 60'000)));
    }
  }
  server.Stop();
  serving.join();
}

TEST(HttpServerListen, ReportsATakenPort) {
  EchoHandler handler;
  HttpServer first(&handler, HttpServerOptions{.threads = 1, .header_limit = 4096, .body_limit = nullptr});
  auto port = first.Listen("127.0.0.1:0");
  ASSERT_THAT(port, IsOk());
  HttpServer second(&handler, HttpServerOptions{.threads = 1, .header_limit = 4096, .body_limit = nullptr});
  auto taken = second.Listen("127.0.0.1:" + std::to_string(*port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use")
      << taken.error().Text();
}

// With no descriptor left for it, a connection waits in the backlog while the server goes on
// serving those it has; once descriptors are free again it is taken and answered.
TEST_F(HttpServerTest, SurvivesRunningOutOfDescriptors) {
  int served = Connect();
  std::string carry;
  Send(served, "GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadOne(served, carry)), "GET /before? body=0 peer=127.0.0.1");

  // Sockets made while there are descriptors; then none is left for the server's accept.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // the free numbers below the limit, so that accept finds none
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : waiting) {
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Send(fd, "GET /waited HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails a few times meanwhile
  Send(served, "GET /during HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadOne(served, carry)), "GET /during? body=0 peer=127.0.0.1");
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : waiting) {
    EXPECT_EQ(Body(ReadAll(fd)), "GET /waited? body=0 peer=127.0.0.1");
    ::close(fd);
  }
  ::close(served);
}

}  // namespace
}  // namespace quillmoor::front
