// Load client of the team-play loop: CONNS teams play at once, each over a connection of its
// own and one call after the other, for SECONDS after a warm-up. One move is
//   rest  POST /api/teams/{id}/actions, then GET /api/teams/{id}/story?password=… (HTTP front)
//   grpc  AddTeamAction, then GetTeamStory, over direct gRPC (a channel per team)
//   mcp   tools/call make_move at POST /api/mcp (the move and the story in one call), in a
//         session that the team's connection initialised first
// and its latency runs from the first byte sent to the last answer read. Every answer is checked
// (status 200 or OK, no error in the answer, a story present) without decoding the story, so
// the client spends about as little per answer on every system. Prints one line:
//   system=S conns=N moves=M seconds=T rate=R p50_us=A p99_us=B act_p50_us=C story_p50_us=D failures=F
// (act and story: the two calls of a rest or grpc move apart; 0 for mcp).
//
// Over the timed window it also reads, from /proc, the CPU used by the server (SERVER_PID), by
// the database's backends (the children of POSTMASTER_PID), by itself and by the whole machine,
// in cores, and what was left for everyone else:
//   server_cores=… pg_cores=… client_cores=… busy_cores=… other_cores=… server_us_per_move=…
//
// Usage: team_play_bench rest|grpc|mcp CONNS SECONDS [WARMUP_SECONDS [FIRST_TEAM [HTTP_PORT [GRPC_TARGET]]]]
// Team i (from FIRST_TEAM, default 1) has the password of game_service_bench's seed and moves
// among the places that its earlier moves opened, so the story keeps its size from move to move.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace api = brindle::quillmoor_server;

constexpr const char* kPassword = "bench-password";  // as game_service_bench seeds the teams
constexpr int kVisited = 20;                         // the places the seeded moves opened
constexpr const char* kService = "/brindle.quillmoor_server.QuillmoorServer/";
constexpr const char* kProtocol = "2025-06-18";

std::string Code(long n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%03ld", n % kVisited);
  return buf;
}

std::int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The first failure is kept for the report; the run goes on so that one bad answer does not
// hide how many there were.
struct Failures {
  std::atomic<long> count{0};
  std::mutex mu;
  std::string first;

  void Add(std::string what) {
    if (count.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      first = std::move(what);
    }
  }
};

// True when a JSON answer carries a non-empty "error" field.
bool HasError(std::string_view body) {
  std::size_t at = body.find("\"error\":");
  if (at == std::string_view::npos) return false;
  std::string_view rest = body.substr(at + 8);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return !rest.starts_with("\"\"") && !rest.starts_with("null");
}

// A blocking HTTP/1.1 client on one kept-alive connection. The front always answers with a
// Content-Length, which is all this reads.
class HttpConnection {
 public:
  explicit HttpConnection(int port) : host_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpConnection() { ::close(fd_); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  const std::string& Host() const { return host_; }

  // Sends REQUEST (head and body) and reads one answer; the status, or 0 when the connection broke.
  int RoundTrip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    buffer_.clear();
    head_end_ = std::string::npos;
    std::size_t need = std::string::npos;
    char chunk[16384];
    while (need == std::string::npos || buffer_.size() < need) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (need != std::string::npos) continue;
      head_end_ = buffer_.find("\r\n\r\n");
      if (head_end_ == std::string::npos) continue;
      std::string_view length = Header("Content-Length");
      if (length.empty()) return 0;
      need = head_end_ + 4 + std::strtoul(std::string(length).c_str(), nullptr, 10);
    }
    if (!buffer_.starts_with("HTTP/1.1 ") || buffer_.size() < 12) return 0;
    return std::atoi(buffer_.c_str() + 9);
  }

  std::string_view Body() const { return std::string_view(buffer_).substr(head_end_ + 4); }

  // The value of the answer's header NAME (matched without case), empty when it has none.
  std::string_view Header(std::string_view name) const {
    std::string_view head = std::string_view(buffer_).substr(0, head_end_);
    for (std::size_t line = head.find("\r\n"); line != std::string_view::npos; line = head.find("\r\n", line + 2)) {
      std::string_view rest = head.substr(line + 2);
      if (rest.size() <= name.size() || rest[name.size()] != ':') continue;
      if (!std::equal(name.begin(), name.end(), rest.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); })) {
        continue;
      }
      std::string_view value = rest.substr(name.size() + 1, rest.find("\r\n") - name.size() - 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::string host_;
  std::string buffer_;
  std::size_t head_end_ = std::string::npos;
};

std::string Post(const HttpConnection& c, std::string_view path, std::string_view extra_headers, std::string_view body) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: " + c.Host() + "\r\nContent-Type: application/json\r\n";
  r += extra_headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// One team's moves. Each system's Move returns the failure's text, empty on success.
class Player {
 public:
  virtual ~Player() = default;
  virtual std::string Move(const std::string& code, std::int64_t* act_us) = 0;
};

class RestPlayer final : public Player {
 public:
  RestPlayer(int port, std::int64_t team) : http_(port), team_(team) {
    story_ = "GET /api/teams/" + std::to_string(team) + "/story?password=" + kPassword + " HTTP/1.1\r\nHost: " +
             http_.Host() + "\r\n\r\n";
  }

  std::string Move(const std::string& code, std::int64_t* act_us) override {
    auto t0 = Clock::now();
    std::string act = Post(http_, "/api/teams/" + std::to_string(team_) + "/actions", "",
                           std::string("{\"password\":\"") + kPassword + "\",\"code\":\"" + code + "\"}");
    int status = http_.RoundTrip(act);
    if (status != 200 || HasError(http_.Body())) return "AddTeamAction: " + std::to_string(status) + " " + std::string(http_.Body());
    *act_us = Micros(Clock::now() - t0);
    status = http_.RoundTrip(story_);
    if (status != 200 || HasError(http_.Body()) || http_.Body().find("\"story\":{") == std::string_view::npos) {
      return "GetTeamStory: " + std::to_string(status) + " " + std::string(http_.Body().substr(0, 200));
    }
    return {};
  }

 private:
  HttpConnection http_;
  std::int64_t team_;
  std::string story_;
};

class GrpcPlayer final : public Player {
 public:
  GrpcPlayer(const std::string& target, std::int64_t team) : team_(team) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(68'157'440);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own, as each REST team has
    channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", target.c_str());
      std::exit(1);
    }
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
    api::GetTeamStoryReq story;
    story.set_id(team);
    story.set_password(kPassword);
    story_ = story.SerializeAsString();
  }

  ~GrpcPlayer() override {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  std::string Move(const std::string& code, std::int64_t* act_us) override {
    auto t0 = Clock::now();
    api::AddTeamActionReq act;
    act.set_id(team_);
    act.set_password(kPassword);
    act.set_code(code);
    std::string answer;
    if (std::string failed = Call("AddTeamAction", act.SerializeAsString(), &answer); !failed.empty()) return failed;
    // AddTeamActionRsp holds only its error: any byte is one.
    if (!answer.empty()) return "AddTeamAction: an error in the answer";
    *act_us = Micros(Clock::now() - t0);
    if (std::string failed = Call("GetTeamStory", story_, &answer); !failed.empty()) return failed;
    // Fields go out in number order, so a non-empty error (field 1, tag 0x0a) comes first.
    if (answer.empty() || answer[0] == '\x0a') return "GetTeamStory: an error or no story in the answer";
    return {};
  }

 private:
  // A unary call over the completion queue, the calling thread waiting on the queue itself.
  std::string Call(const char* method, const std::string& request, std::string* answer) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Slice slice(request);
    grpc::ByteBuffer send(&slice, 1), received;
    grpc::Status status;
    auto call = stub_->PrepareUnaryCall(&context, std::string(kService) + method, send, &cq_);
    call->StartCall();
    call->Finish(&received, &status, this);
    void* tag = nullptr;
    bool ok = false;
    if (!cq_.Next(&tag, &ok) || !ok) return std::string(method) + ": the queue failed";
    if (!status.ok()) return std::string(method) + ": " + status.error_message();
    std::vector<grpc::Slice> slices;
    answer->clear();
    if (received.Valid() && !received.Dump(&slices).ok()) return std::string(method) + ": unreadable answer";
    for (const grpc::Slice& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
    return {};
  }

  std::int64_t team_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue cq_;
  std::string story_;
};

class McpPlayer final : public Player {
 public:
  McpPlayer(int port, std::int64_t team) : http_(port), team_(team) {
    int status = http_.RoundTrip(Post(http_, "/api/mcp", "Accept: application/json, text/event-stream\r\n",
                                      std::string("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{"
                                                  "\"protocolVersion\":\"") +
                                          kProtocol +
                                          "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"team_play_bench\","
                                          "\"version\":\"1\"}}}"));
    std::string session(http_.Header("Mcp-Session-Id"));
    if (status != 200 || session.empty()) {
      std::fprintf(stderr, "initialize: %d %s\n", status, std::string(http_.Body()).c_str());
      std::exit(1);
    }
    headers_ = "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session +
               "\r\nMCP-Protocol-Version: " + kProtocol + "\r\n";
    status = http_.RoundTrip(
        Post(http_, "/api/mcp", headers_, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}"));
    if (status != 202) {
      std::fprintf(stderr, "notifications/initialized: %d\n", status);
      std::exit(1);
    }
  }

  std::string Move(const std::string& code, std::int64_t* act_us) override {
    *act_us = 0;
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id_) +
                       ",\"method\":\"tools/call\",\"params\":{\"name\":\"make_move\",\"arguments\":{\"team_id\":" +
                       std::to_string(team_) + ",\"password\":\"" + kPassword + "\",\"code\":\"" + code + "\"}}}";
    int status = http_.RoundTrip(Post(http_, "/api/mcp", headers_, body));
    std::string_view answer = http_.Body();
    if (status != 200 || answer.find("\"result\":") == std::string_view::npos ||
        answer.find("\"isError\":true") != std::string_view::npos) {
      return "make_move: " + std::to_string(status) + " " + std::string(answer.substr(0, 300));
    }
    return {};
  }

 private:
  HttpConnection http_;
  std::int64_t team_;
  std::string headers_;
  long id_ = 0;
};

// utime + stime of PID in clock ticks, and its parent; 0 when it is gone.
struct ProcTimes {
  long long ticks = 0;
  long parent = 0;
};
ProcTimes ReadProc(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string f[13];  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  for (std::string& x : f) fields >> x;
  return {std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()), std::atol(f[1].c_str())};
}

long long ChildrenTicks(long parent) {
  long long sum = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    ProcTimes t = ReadProc(std::atol(e->d_name));
    if (t.parent == parent) sum += t.ticks;
  }
  ::closedir(dir);
  return sum;
}

// Busy ticks of all cores together (everything but idle and iowait), from /proc/stat.
long long MachineBusyTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long v[8] = {};
  in >> cpu;
  for (long long& x : v) in >> x;
  return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // user nice system irq softirq steal
}

struct CpuSample {
  long long server = 0, pg = 0, machine = 0;
  double client_seconds = 0;
  Clock::time_point at;
};

CpuSample Sample(long server_pid, long postmaster_pid) {
  CpuSample s;
  if (server_pid > 0) s.server = ReadProc(server_pid).ticks;
  if (postmaster_pid > 0) s.pg = ChildrenTicks(postmaster_pid);
  s.machine = MachineBusyTicks();
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  s.client_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  s.at = Clock::now();
  return s;
}

long EnvPid(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? 0 : std::atol(v);
}

std::int64_t Percentile(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s rest|grpc|mcp CONNS SECONDS [WARMUP_SECONDS [FIRST_TEAM [HTTP_PORT [GRPC_TARGET]]]]\n",
                 argv[0]);
    return 2;
  }
  const std::string system = argv[1];
  const int conns = std::max(1, std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  const double warmup = argc > 4 ? std::atof(argv[4]) : 1.0;
  const std::int64_t first_team = argc > 5 ? std::atoll(argv[5]) : 1;
  const int http_port = argc > 6 ? std::atoi(argv[6]) : 8090;
  const std::string grpc_target = argc > 7 ? argv[7] : "127.0.0.1:8080";
  if (system != "rest" && system != "grpc" && system != "mcp") {
    std::fprintf(stderr, "unknown system %s\n", system.c_str());
    return 2;
  }

  // Every connection is made, and every MCP session initialised, before the clock starts.
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < conns; ++i) {
    const std::int64_t team = first_team + i;
    if (system == "rest") players.push_back(std::make_unique<RestPlayer>(http_port, team));
    if (system == "grpc") players.push_back(std::make_unique<GrpcPlayer>(grpc_target, team));
    if (system == "mcp") players.push_back(std::make_unique<McpPlayer>(http_port, team));
  }
  auto to_duration = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  const auto measure_from = Clock::now() + to_duration(warmup);
  const auto stop_at = measure_from + to_duration(seconds);

  Failures failures;
  std::vector<std::vector<std::int64_t>> moves(static_cast<std::size_t>(conns)), acts(moves.size()),
      stories(moves.size());
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      const auto me = static_cast<std::size_t>(i);
      for (long n = 7L * i;; ++n) {
        const std::string code = Code(n);
        const auto t0 = Clock::now();
        if (t0 >= stop_at) break;
        std::int64_t act = 0;
        if (std::string failed = players[me]->Move(code, &act); !failed.empty()) {
          failures.Add(std::move(failed));
          continue;
        }
        const auto t1 = Clock::now();
        if (t0 < measure_from || t1 > stop_at) continue;
        const std::int64_t whole = Micros(t1 - t0);
        moves[me].push_back(whole);
        acts[me].push_back(act);
        stories[me].push_back(whole - act);
      }
    });
  }
  // The CPU figures cover the timed window only, as the latencies do.
  const long server_pid = EnvPid("SERVER_PID"), postmaster_pid = EnvPid("POSTMASTER_PID");
  std::this_thread::sleep_until(measure_from);
  const CpuSample before = Sample(server_pid, postmaster_pid);
  std::this_thread::sleep_until(stop_at);
  const CpuSample after = Sample(server_pid, postmaster_pid);
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(after.at - before.at).count();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto cores = [&](long long ticks) { return static_cast<double>(ticks) / tick / wall; };
  const double server_cores = cores(after.server - before.server), pg_cores = cores(after.pg - before.pg);
  const double client_cores = (after.client_seconds - before.client_seconds) / wall;
  const double busy_cores = cores(after.machine - before.machine);

  std::vector<std::int64_t> all, act_all, story_all;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    all.insert(all.end(), moves[i].begin(), moves[i].end());
    act_all.insert(act_all.end(), acts[i].begin(), acts[i].end());
    story_all.insert(story_all.end(), stories[i].begin(), stories[i].end());
  }
  const bool parts = system != "mcp";
  std::printf("system=%s conns=%d moves=%zu seconds=%.2f rate=%.0f p50_us=%lld p99_us=%lld act_p50_us=%lld "
              "story_p50_us=%lld failures=%ld server_cores=%.2f pg_cores=%.2f client_cores=%.2f busy_cores=%.2f "
              "other_cores=%.2f server_us_per_move=%.0f\n",
              system.c_str(), conns, all.size(), seconds, static_cast<double>(all.size()) / seconds,
              static_cast<long long>(Percentile(all, 0.50)), static_cast<long long>(Percentile(all, 0.99)),
              static_cast<long long>(parts ? Percentile(act_all, 0.50) : 0),
              static_cast<long long>(parts ? Percentile(story_all, 0.50) : 0), failures.count.load(), server_cores,
              pg_cores, client_cores, busy_cores, std::max(0.0, busy_cores - server_cores - pg_cores - client_cores),
              all.empty() ? 0.0 : server_cores * wall * 1e6 / static_cast<double>(all.size()));
  if (failures.count.load() > 0) std::fprintf(stderr, "first failure: %s\n", failures.first.c_str());
  return failures.count.load() == 0 ? 0 : 1;
}
