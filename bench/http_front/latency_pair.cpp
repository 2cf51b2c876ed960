// One request at a time, alternating GET /api/test/ping through the HTTP front (port 8090, one
// kept-alive connection) and Ping called directly over gRPC (port 8080, one channel), so both
// see the same machine at the same moment; on a shared machine that pairing is what makes the
// difference of the two readable. Prints one line:
//   pairs=N front_p50_us=A direct_p50_us=B added_p50_us=C front_p99_us=D direct_p99_us=E
// where C is the median of the per-pair differences front - direct.
// Usage: latency_pair HTTP_PORT GRPC_TARGET SECONDS [WARMUP_SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kMethod = "/brindle.quillmoor_server.QuillmoorServer/Ping";

// A blocking HTTP/1.1 client on one connection: enough for the front's short answers.
class HttpClient {
 public:
  explicit HttpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    request_ = "GET /api/test/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~HttpClient() { ::close(fd_); }

  // Sends the request and reads the whole answer; false unless it is a 200.
  bool Get() {
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
      return false;
    buffer_.clear();
    std::size_t need = std::string::npos;
    char chunk[4096];
    while (need == std::string::npos || buffer_.size() < need) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (need != std::string::npos) continue;
      std::size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t at = buffer_.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      need = end + 4 + std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
    }
    return buffer_.starts_with("HTTP/1.1 200 ");
  }

 private:
  int fd_ = -1;
  std::string request_;
  std::string buffer_;
};

// Ping over the completion-queue API, the calling thread waiting on the queue itself: no
// callback thread between the answer and the clock.
class GrpcClient {
 public:
  explicit GrpcClient(const std::string& target) {
    channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", target.c_str());
      std::exit(1);
    }
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  bool Ping() {
    grpc::ClientContext context;
    grpc::Slice empty("");  // PingReq has no fields: its encoding is empty
    grpc::ByteBuffer request(&empty, 1), response;
    grpc::Status status;
    auto call = stub_->PrepareUnaryCall(&context, kMethod, request, &cq_);
    call->StartCall();
    call->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok && status.ok();
  }

  ~GrpcClient() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue cq_;
};

std::int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HTTP_PORT GRPC_TARGET SECONDS [WARMUP_SECONDS]\n", argv[0]);
    return 2;
  }
  HttpClient http(std::atoi(argv[1]));
  GrpcClient grpc_client(argv[2]);
  double seconds = std::atof(argv[3]);
  double warmup = argc > 4 ? std::atof(argv[4]) : 1.0;
  auto to_duration = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };

  std::vector<std::int64_t> front, direct, added;
  auto measure_from = Clock::now() + to_duration(warmup);
  auto stop_at = measure_from + to_duration(seconds);
  bool front_first = true;
  for (auto now = Clock::now(); now < stop_at; now = Clock::now()) {
    std::int64_t f = 0, d = 0;
    // Which goes first alternates too, so neither always follows the other's wake-up.
    for (int i = 0; i < 2; ++i) {
      auto t0 = Clock::now();
      bool ok = (i == 0) == front_first ? http.Get() : grpc_client.Ping();
      auto took = Micros(Clock::now() - t0);
      if (!ok) {
        std::fprintf(stderr, "a request failed\n");
        return 1;
      }
      ((i == 0) == front_first ? f : d) = took;
    }
    front_first = !front_first;
    if (now < measure_from) continue;
    front.push_back(f);
    direct.push_back(d);
    added.push_back(f - d);
  }
  auto pct = [](std::vector<std::int64_t>& v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
  };
  std::printf("pairs=%zu front_p50_us=%lld direct_p50_us=%lld added_p50_us=%lld front_p99_us=%lld direct_p99_us=%lld\n",
              front.size(), static_cast<long long>(pct(front, 0.5)), static_cast<long long>(pct(direct, 0.5)),
              static_cast<long long>(pct(added, 0.5)), static_cast<long long>(pct(front, 0.99)),
              static_cast<long long>(pct(direct, 0.99)));
  return 0;
}
