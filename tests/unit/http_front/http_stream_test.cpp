// Streamed answers of the Beast server over real sockets: the head without a length, writes
// from any thread in order, the end of a stream, heartbeats, and the two ways a client loses
// its stream: by leaving, and by not reading while the queue fills.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/quillmoor_server/front/http_server.h"
#include "tests/support/result_matchers/result_matchers.h"

namespace quillmoor::front {
namespace {

using ::quillmoor::test::IsOk;
using namespace std::chrono_literals;

// Streams every request; the test takes the stream and writes to it.
class StreamHandler final : public IHttpHandler {
 public:
  // These options are a template: Serve copies them for each request and puts its own on_end into
  // the copy.
  explicit StreamHandler(StreamOptions options) : options_(std::move(options)) {}

  // The interface makes Serve const and it runs while the test thread waits, so everything it
  // records is mutable and guarded by mu_.
  void Serve(HttpRequest, Responder responder) const override {
    StreamOptions options = options_;
    // The callback keeps a bare this, so the handler must outlive its streams. The fixture
    // declares handler_ before server_, which destroys the server first.
    options.on_end = [this] {
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    };
    HttpResponse head;
    head.Set("Content-Type", "text/event-stream");
    // The stream is opened before mu_ is taken. on_end locks the same non-recursive mutex, so
    // holding it across this call would deadlock if the stream ended inside it.
    std::shared_ptr<IStream> stream = responder.Stream(std::move(head), std::move(options));
    std::lock_guard lock(mu_);
    stream_ = std::move(stream);
    cv_.notify_all();
  }

  // Hands the stream over and leaves null behind, so a second call waits for another request.
  // After 20 seconds without a stream it returns null, which callers must check.
  std::shared_ptr<IStream> Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return stream_ != nullptr; });
    return std::exchange(stream_, nullptr);
  }
  // Counts ends over the handler's whole life and is content with more than count, so a test for
  // exactly one end must also look at Ended().
  bool WaitEnded(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ended_ >= count; });
  }
  int Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  const StreamOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::shared_ptr<IStream> stream_;
  mutable int ended_ = 0;
};

std::shared_ptr<const std::string> Bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

class HttpStreamTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and Listen reports the one to connect to. Listen
  // comes before the serving thread starts, so port_ is set by the time Open reads it.
  void Start(StreamOptions options) {
    handler_ = std::make_unique<StreamHandler>(std::move(options));
    server_ = std::make_unique<HttpServer>(handler_.get(), HttpServerOptions{.threads = 2, .body_limit = {}});
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_THAT(port, IsOk());
    port_ = *port;
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    // Stop has to come before join, because thread_ does nothing but run Serve and ends only when
    // that returns.
    server_->Stop();
    thread_.join();
  }

  // Connects, sends one complete request and returns the socket, which the caller must close. An
  // rcvbuf of 0 keeps the system's default buffer.
  int Open(int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, since TCP settles its window scaling during the handshake.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // With this limit a recv that gets nothing for 20 seconds fails, so the reading loops end
    // instead of hanging the test.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string_view request = "GET /events HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  }

  // Reads until want is in what came, or the connection ends.
  static std::string ReadUntil(int fd, std::string& got, std::string_view want) {
    char buf[4096];
    // Searches all of got after each read, so a want split across two reads is still found. Bytes
    // that came after want stay in got, and the caller must not lose them.
    while (got.find(want) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // A closed connection, an error and the receive timeout all end the loop alike, so the result
  // alone does not tell which it was.
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  void WritesArriveWholeAndInOrderThenEndCloses(StreamOptions options);

  std::unique_ptr<StreamHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Every write arrives whole and in its thread's order, however the writes gather on the way.
void HttpStreamTest::WritesArriveWholeAndInOrderThenEndCloses(StreamOptions options) {
  Start(std::move(options));
  int fd = Open();
  std::shared_ptr<IStream> stream = handler_->Wait();
  ASSERT_NE(stream, nullptr);
  std::string got;
  ReadUntil(fd, got, "\r\n\r\n");
  std::string head = got.substr(0, got.find("\r\n\r\n"));
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  // Without a length, the close of the connection is what marks the end of the body.
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Each thread's writes stay whole and in its own order, whatever the interleaving.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run; the stream can be captured by
    // reference since all writers are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(stream->Write(Bytes("<" + std::to_string(t) + ":" + std::to_string(i) + ">")));
    });
  }
  // All writers must finish before End, because a write after it is refused, as the next check
  // shows.
  for (auto& w : writers) w.join();
  stream->End();
  EXPECT_FALSE(stream->Write(Bytes("late")));
  // The read for the head may already have brought the first frames, so the body starts with what
  // follows the four bytes of the blank line.
  std::string body = got.substr(got.find("\r\n\r\n") + 4) + ReadAll(fd);
  for (int t = 0; t < 4; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < 200; ++i) {
      // Searching on from the thread's previous frame makes a frame that came too early count as
      // missing. The closing bracket keeps <0:1> from matching <0:10>.
      std::size_t next = body.find("<" + std::to_string(t) + ":" + std::to_string(i) + ">", at);
      ASSERT_NE(next, std::string::npos) << t << ":" << i;
      at = next;
    }
  }
  EXPECT_EQ(body.find("late"), std::string::npos);
  ::close(fd);  // the server waits for the client to close after the end it was sent
  EXPECT_TRUE(handler_->WaitEnded(1));
  // WaitEnded would also accept two ends, so the pause gives a wrong second on_end time to show
  // before the exact count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler_->Ended(), 1);
}

TEST_F(HttpStreamTest, WritesFromManyThreadsArriveWholeAfterAHeadWithoutLengthAndEndCloses) {
  WritesArriveWholeAndInOrderThenEndCloses(StreamOptions{});
}

TEST_F(HttpStreamTest, AQuietStreamWritesItsHeartbeat) {
  StreamOptions options;
  options.heartbeat_every = 50ms;
  options.heartbeat = ": beat\n\n";
  Start(std::move(options));
  int fd = Open();
  // The returned stream is dropped at once, so the beats must come without the test holding or
  // writing to it.
  ASSERT_NE(handler_->Wait(), nullptr);
  std::string got;
  // Two beats in a row show that the timer starts again after the first.
  ReadUntil(fd, got, ": beat\n\n: beat\n\n");
  EXPECT_NE(got.find(": beat\n\n: beat\n\n"), std::string::npos) << got;
  ::close(fd);
}

TEST_F(HttpStreamTest, AClientThatLeavesEndsItsStream) {
  Start(StreamOptions{});
  int fd = Open();
  std::shared_ptr<IStream> stream = handler_->Wait();
  ASSERT_NE(stream, nullptr);
  ::close(fd);
  // The server notices the close in its own time, so the refused write is checked only after the
  // end was reported.
  EXPECT_TRUE(handler_->WaitEnded(1));
  EXPECT_FALSE(stream->Write(Bytes("to nobody")));
}

TEST_F(HttpStreamTest, AClientThatDoesNotReadIsDroppedOnceItsQueueIsFull) {
  constexpr std::size_t kQueue = 8 * 1024;
  StreamOptions options;
  options.max_queued_bytes = kQueue;
  // The byte limit is reached first: 82 frames of 100 bytes make 8200, over 8192, while 1000
  // writes would need 100000 bytes.
  options.max_queued_writes = 1000;
  // Small buffers on both ends leave the kernels little room, so the unread frames soon pile up in
  // the server's queue.
  options.socket_send_buffer = 4096;
  Start(std::move(options));
  int fd = Open(/*rcvbuf=*/4096);
  std::shared_ptr<IStream> stream = handler_->Wait();
  ASSERT_NE(stream, nullptr);
  const std::string frame(100, 'x');
  std::size_t written = 0;
  while (stream->Write(Bytes(frame))) {
    written += frame.size();
    // Ends the loop with a failure at 4 MiB if no write is ever refused.
    ASSERT_LT(written, std::size_t{4} << 20) << "never dropped";
  }
  EXPECT_TRUE(handler_->WaitEnded(1));
  EXPECT_FALSE(stream->Write(Bytes(frame)));
  // What reaches the client is what the kernels held and never more than was queued on top.
  std::string got = ReadAll(fd);
  // written counts only accepted frames, while got also holds the response head; the 512 bytes
  // leave room for it.
  EXPECT_LE(got.size(), written + 512);
  ::close(fd);
}

}  // namespace
}  // namespace quillmoor::front
