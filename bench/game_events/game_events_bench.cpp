// Client of the game event streams on 127.0.0.1:8090: many streams read by a few epoll threads
// (kReaders), so that reading 500 streams at thousands of events a second keeps up.
//
//   game_events_bench listen STREAMS SECONDS PATH TOKEN [READY_FILE]
//     holds STREAMS streams of PATH open for SECONDS (READY_FILE is made once all are open),
//     reading every event; prints
//       streams=N events_min=A events_max=B ended=E stream_client_cores=C
//     (ended: streams the server closed before the end; stream_client_cores: the CPU this client used
//     over the time, in cores, taken from the machine the server shares).
//   game_events_bench latency STREAMS MOVES PATH TOKEN TEAM PASSWORD
//     opens STREAMS streams, then makes MOVES moves of TEAM one after the other through
//     POST /api/teams/{TEAM}/actions, each once every stream has the previous one's event;
//     prints the time from each move's answer (and from its request) to its event on each stream:
//       streams=N moves=M p50_us=A p99_us=B max_us=C sent_p50_us=D sent_p99_us=E move_p50_us=F
//     (p50/p99/max: event - answer, negative when the event came first; move: the call itself).
//
// STREAM_READ_EVERY_US=N: the readers look for data every N microseconds instead of waiting for
// it. Over loopback the server's send wakes a waiting reader on its own thread, a cost that a
// browser on another machine never puts on the server; a reader that polls takes it away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Dial() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8090);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Stream {
  int fd = -1;
  std::string buf;
  bool head = false;
  bool ended = false;
  std::atomic<std::size_t> events{0};
  std::vector<Clock::time_point> at;  // arrival of each event, in order (latency mode)
};

constexpr int kReaders = 4;

// Opens the streams (their heads read) and reads them on kReaders threads until stop.
class Streams {
 public:
  Streams(int count, const std::string& path, const std::string& token, std::size_t keep) : streams_(count) {
    for (int& ep : eps_) ep = ::epoll_create1(0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n" +
                                (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + "\r\n";
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      s.at.reserve(keep);
      s.fd = Dial();
      SendAll(s.fd, request);
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
      ::epoll_ctl(eps_[i % kReaders], EPOLL_CTL_ADD, s.fd, &ev);
    }
    for (int r = 0; r < kReaders; ++r) readers_.emplace_back([this, r] { Read(eps_[r]); });
    // Every head in: the streams are subscribed (the head goes out once the check passed).
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (heads_.load() < streams_.size()) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "only %zu of %zu streams opened\n", heads_.load(), streams_.size());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Streams() {
    stop_ = true;
    for (std::thread& t : readers_) t.join();
    for (Stream& s : streams_) ::close(s.fd);
    for (int ep : eps_) ::close(ep);
  }
  std::vector<Stream>& All() { return streams_; }

 private:
  void Read(int ep) {
    epoll_event evs[256];
    char chunk[65536];
    const char* every = std::getenv("STREAM_READ_EVERY_US");
    const auto pause = std::chrono::microseconds(every ? std::atoi(every) : 0);
    while (!stop_) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      int n = ::epoll_wait(ep, evs, 256, pause.count() > 0 ? 0 : 50);
      for (int k = 0; k < n; ++k) {
        Stream& s = streams_[evs[k].data.u64];
        ssize_t got = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          s.ended = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
          continue;
        }
        const auto now = Clock::now();
        s.buf.append(chunk, static_cast<std::size_t>(got));
        if (!s.head) {
          std::size_t end = s.buf.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (s.buf.compare(0, 12, "HTTP/1.1 200") != 0) {
            std::fprintf(stderr, "refused: %s\n", s.buf.substr(0, end).c_str());
            std::exit(1);
          }
          s.buf.erase(0, end + 4);
          s.head = true;
          heads_.fetch_add(1);
        }
        // Whole frames only; an event frame starts with "id: ".
        std::size_t at = 0;
        while (true) {
          std::size_t end = s.buf.find("\n\n", at);
          if (end == std::string::npos) break;
          if (s.buf.compare(at, 4, "id: ") == 0) {
            if (s.at.size() < s.at.capacity()) s.at.push_back(now);
            s.events.fetch_add(1, std::memory_order_release);
          }
          at = end + 2;
        }
        s.buf.erase(0, at);
      }
    }
  }

  std::vector<Stream> streams_;
  int eps_[kReaders] = {};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> heads_{0};
  std::vector<std::thread> readers_;
};

long long Us(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

long long Pct(std::vector<long long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One move over a kept-alive connection; false when it was not answered 200 without error.
bool Move(int fd, const std::string& team, const std::string& password, int n) {
  const std::string body = "{\"password\":\"" + password + "\",\"code\":\"K" + std::to_string(n % 20) + "\"}";
  SendAll(fd, "POST /api/teams/" + team +
                  "/actions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string in;
  char chunk[4096];
  while (true) {
    std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t cl = in.find("Content-Length: ");
      std::size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
      if (in.size() >= end + 4 + length) {
        return in.compare(0, 12, "HTTP/1.1 200") == 0 && in.find("\"error\":\"\"", end) != std::string::npos;
      }
    }
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    in.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "listen" && (argc == 6 || argc == 7)) {
    const int count = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    Streams streams(count, argv[4], argv[5], 0);
    if (argc == 7) std::fclose(std::fopen(argv[6], "w"));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    std::size_t lo = SIZE_MAX, hi = 0, ended = 0;
    for (Stream& s : streams.All()) {
      lo = std::min(lo, s.events.load());
      hi = std::max(hi, s.events.load());
      ended += s.ended ? 1 : 0;
    }
    std::printf("streams=%d events_min=%zu events_max=%zu ended=%zu stream_client_cores=%.2f\n", count, lo, hi, ended,
                (cpu(after) - cpu(before)) / seconds);
    return 0;
  }
  if (mode == "latency" && argc == 8) {
    const int count = std::atoi(argv[2]);
    const int moves = std::atoi(argv[3]);
    Streams streams(count, argv[4], argv[5], static_cast<std::size_t>(moves));
    const std::string team = argv[6], password = argv[7];
    int fd = Dial();
    std::vector<Clock::time_point> sent, answered;
    for (int i = 0; i < moves; ++i) {
      sent.push_back(Clock::now());
      if (!Move(fd, team, password, i)) {
        std::fprintf(stderr, "move %d failed\n", i);
        return 1;
      }
      answered.push_back(Clock::now());
      auto deadline = Clock::now() + std::chrono::seconds(30);
      for (Stream& s : streams.All()) {
        while (s.events.load(std::memory_order_acquire) < static_cast<std::size_t>(i + 1)) {
          if (s.ended || Clock::now() > deadline) {
            std::fprintf(stderr, "a stream missed move %d\n", i);
            return 1;
          }
          std::this_thread::yield();
        }
      }
    }
    ::close(fd);
    std::vector<long long> from_answer, from_sent, call;
    for (int i = 0; i < moves; ++i) {
      call.push_back(Us(answered[i] - sent[i]));
      for (Stream& s : streams.All()) {
        from_answer.push_back(Us(s.at[i] - answered[i]));
        from_sent.push_back(Us(s.at[i] - sent[i]));
      }
    }
    std::printf(
        "streams=%d moves=%d p50_us=%lld p99_us=%lld max_us=%lld sent_p50_us=%lld sent_p99_us=%lld "
        "move_p50_us=%lld\n",
        count, moves, Pct(from_answer, 0.5), Pct(from_answer, 0.99), Pct(from_answer, 1.0), Pct(from_sent, 0.5),
        Pct(from_sent, 0.99), Pct(call, 0.5));
    return 0;
  }
  std::fprintf(stderr,
               "usage: game_events_bench listen STREAMS SECONDS PATH TOKEN [READY_FILE]\n"
               "       game_events_bench latency STREAMS MOVES PATH TOKEN TEAM PASSWORD\n");
  return 2;
}
