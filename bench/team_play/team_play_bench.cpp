// Load client of the team-play loop. Timed: CONNS teams play at once, each over a connection of
// its own and one call after the other, for SECONDS after a warm-up. A game: TEAMS teams play
// MOVES moves each over CONNS connections, each connection playing its share of the teams in turn
// (one move of each before the next move of the first), the whole game timed. One move is
//   rest  POST /api/teams/{id}/actions, then GET /api/teams/{id}/story?password=… (HTTP front)
//   grpc  AddTeamAction, then GetTeamStory, over direct gRPC (a channel per connection)
//   mcp   tools/call make_move at POST /api/mcp (the move and the story in one call), in a
//         session that the connection initialised first
// and its latency runs from the first byte sent to the last answer read. Every answer is checked
// (status 200 or OK, no error in the answer, a story present) without decoding the story, so
// the client spends about as little per answer on every system. Prints one line:
//   system=S conns=N teams=T moves=M seconds=S rate=R p50_us=A p99_us=B act_p50_us=C story_p50_us=D failures=F
// (act and story: the two calls of a rest or grpc move apart; 0 for mcp).
//
// Over the timed window it also reads, from /proc, the CPU used by the server (SERVER_PID), by
// the database's backends (the children of POSTMASTER_PID), by itself and by the whole machine,
// in cores, what was left for everyone else, and the server's and the database's µs per move:
//   server_cores=… pg_cores=… client_cores=… busy_cores=… other_cores=… server_us_per_move=… pg_us_per_move=…
//
// Usage: team_play_bench rest|grpc|mcp CONNS SECONDS [WARMUP_SECONDS [FIRST_TEAM [HTTP_PORT [GRPC_TARGET]]]]
//        team_play_bench game rest|grpc|mcp CONNS TEAMS MOVES [FIRST_TEAM [HTTP_PORT [GRPC_TARGET]]]
// Teams from FIRST_TEAM (default 1) have the password of game_service_bench's seed and move
// among the first 20 places (those that a seeded team's earlier moves opened, so its story keeps
// its size from move to move).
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
#include <cctype>
#include <chrono>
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
      if (!std::equal(name.begin(), name.end(), rest.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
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

std::string Post(const HttpConnection& c, std::string_view path, std::string_view extra_headers,
                 std::string_view body) {
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: " + c.Host() + "\r\nContent-Type: application/json\r\n";
  r += extra_headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// One connection's moves, for whichever team it is given. Each system's Move returns the
// failure's text, empty on success.
class Player {
 public:
  virtual ~Player() = default;
  virtual std::string Move(std::int64_t team, const std::string& code, std::int64_t* act_us) = 0;
};

class RestPlayer final : public Player {
 public:
  explicit RestPlayer(int port) : http_(port) {}

  std::string Move(std::int64_t team, const std::string& code, std::int64_t* act_us) override {
    auto t0 = Clock::now();
    const std::string id = std::to_string(team);
    std::string act = Post(http_, "/api/teams/" + id + "/actions", "",
                           std::string("{\"password\":\"") + kPassword + "\",\"code\":\"" + code + "\"}");
    int status = http_.RoundTrip(act);
    if (status != 200 || HasError(http_.Body()))
      return "AddTeamAction: " + std::to_string(status) + " " + std::string(http_.Body());
    *act_us = Micros(Clock::now() - t0);
    status = http_.RoundTrip("GET /api/teams/" + id + "/story?password=" + kPassword +
                             " HTTP/1.1\r\nHost: " + http_.Host() + "\r\n\r\n");
    if (status != 200 || HasError(http_.Body()) || http_.Body().find("\"story\":{") == std::string_view::npos) {
      return "GetTeamStory: " + std::to_string(status) + " " + std::string(http_.Body().substr(0, 200));
    }
    return {};
  }

 private:
  HttpConnection http_;
};

class GrpcPlayer final : public Player {
 public:
  explicit GrpcPlayer(const std::string& target) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(68'157'440);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own, as each REST team has
    channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", target.c_str());
      std::exit(1);
    }
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  ~GrpcPlayer() override {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  std::string Move(std::int64_t team, const std::string& code, std::int64_t* act_us) override {
    auto t0 = Clock::now();
    api::AddTeamActionReq act;
    act.set_id(team);
    act.set_password(kPassword);
    act.set_code(code);
    std::string answer;
    if (std::string failed = Call("AddTeamAction", act.SerializeAsString(), &answer); !failed.empty()) return failed;
    // AddTeamActionRsp holds only its error: any byte is one.
    if (!answer.empty()) return "AddTeamAction: an error in the answer";
    *act_us = Micros(Clock::now() - t0);
    api::GetTeamStoryReq story;
    story.set_id(team);
    story.set_password(kPassword);
    if (std::string failed = Call("GetTeamStory", story.SerializeAsString(), &answer); !failed.empty()) return failed;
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

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue cq_;
};

class McpPlayer final : public Player {
 public:
  // The session is the connection's, not a team's: make_move names its team and password.
  explicit McpPlayer(int port) : http_(port) {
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

  std::string Move(std::int64_t team, const std::string& code, std::int64_t* act_us) override {
    *act_us = 0;
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id_) +
                       ",\"method\":\"tools/call\",\"params\":{\"name\":\"make_move\",\"arguments\":{\"team_id\":" +
                       std::to_string(team) + ",\"password\":\"" + kPassword + "\",\"code\":\"" + code + "\"}}}";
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
  std::string headers_;
  long id_ = 0;
};

// The CPU time of every thread of PID in nanoseconds (the first field of each thread's
// schedstat): exact over a run of a second, where clock ticks of a few hundred threads are not.
// A thread that ended within the window is missed; the server and the backends keep theirs.
long long TaskNanos(long pid) {
  long long sum = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) sum += ns;
  }
  ::closedir(dir);
  return sum;
}

// The parent of PID, 0 when it is gone.
long ParentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  return parent;
}

long long ChildrenNanos(long parent) {
  long long sum = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const long pid = std::atol(e->d_name);
    if (ParentOf(pid) == parent) sum += TaskNanos(pid);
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
  long long server_ns = 0, pg_ns = 0, machine_ticks = 0;
  double client_seconds = 0;
  Clock::time_point at;
};

CpuSample Sample(long server_pid, long postmaster_pid) {
  CpuSample s;
  if (server_pid > 0) s.server_ns = TaskNanos(server_pid);
  if (postmaster_pid > 0) s.pg_ns = ChildrenNanos(postmaster_pid);
  s.machine_ticks = MachineBusyTicks();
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

// What one run plays: for SECONDS after a warm-up, a team per connection; or, as a game, TEAMS
// teams from FIRST_TEAM over CONNS connections, MOVES moves each, the whole game timed.
struct Plan {
  std::string system;
  int conns = 1;
  bool game = false;
  double seconds = 0, warmup = 0;
  std::int64_t teams = 0, moves = 0;
  std::int64_t first_team = 1;
  int http_port = 8090;
  std::string grpc_target = "127.0.0.1:8080";
};

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s rest|grpc|mcp CONNS SECONDS [WARMUP_SECONDS [FIRST_TEAM [HTTP_PORT [GRPC_TARGET]]]]\n"
               "       %s game rest|grpc|mcp CONNS TEAMS MOVES [FIRST_TEAM [HTTP_PORT [GRPC_TARGET]]]\n",
               self, self);
  return 2;
}

// The latencies of one connection's moves: whole, and the two calls of a rest or grpc move apart.
struct Latencies {
  std::vector<std::int64_t> moves, acts, stories;
  void Add(std::int64_t whole, std::int64_t act) {
    moves.push_back(whole);
    acts.push_back(act);
    stories.push_back(whole - act);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  const bool game = argc > 1 && std::string_view(argv[1]) == "game";
  const int at = game ? 2 : 1;  // where the system's name is
  if (argc < at + (game ? 4 : 3)) return Usage(argv[0]);
  plan.system = argv[at];
  plan.conns = std::max(1, std::atoi(argv[at + 1]));
  plan.game = game;
  int next = at + 2;
  if (game) {
    plan.teams = std::max(1LL, std::atoll(argv[next++]));
    plan.moves = std::max(1LL, std::atoll(argv[next++]));
    plan.conns = static_cast<int>(std::min<std::int64_t>(plan.conns, plan.teams));
  } else {
    plan.seconds = std::atof(argv[next++]);
    plan.warmup = argc > next ? std::atof(argv[next++]) : 1.0;
  }
  if (argc > next) plan.first_team = std::atoll(argv[next++]);
  if (argc > next) plan.http_port = std::atoi(argv[next++]);
  if (argc > next) plan.grpc_target = argv[next++];
  if (plan.system != "rest" && plan.system != "grpc" && plan.system != "mcp") {
    std::fprintf(stderr, "unknown system %s\n", plan.system.c_str());
    return 2;
  }

  // Every connection is made, and every MCP session initialised, before the clock starts.
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < plan.conns; ++i) {
    if (plan.system == "rest") players.push_back(std::make_unique<RestPlayer>(plan.http_port));
    if (plan.system == "grpc") players.push_back(std::make_unique<GrpcPlayer>(plan.grpc_target));
    if (plan.system == "mcp") players.push_back(std::make_unique<McpPlayer>(plan.http_port));
  }
  auto to_duration = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const auto measure_from = Clock::now() + to_duration(plan.warmup);
  const auto stop_at = measure_from + to_duration(plan.seconds);
  const long server_pid = EnvPid("SERVER_PID"), postmaster_pid = EnvPid("POSTMASTER_PID");

  Failures failures;
  std::vector<Latencies> latencies(static_cast<std::size_t>(plan.conns));
  // For SECONDS: connection i plays team FIRST_TEAM + i, move after move.
  auto timed = [&](int i) {
    const auto me = static_cast<std::size_t>(i);
    const std::int64_t team = plan.first_team + i;
    for (long n = 7L * i;; ++n) {
      const std::string code = Code(n);
      const auto t0 = Clock::now();
      if (t0 >= stop_at) break;
      std::int64_t act = 0;
      if (std::string failed = players[me]->Move(team, code, &act); !failed.empty()) {
        failures.Add(std::move(failed));
        continue;
      }
      const auto t1 = Clock::now();
      if (t0 < measure_from || t1 > stop_at) continue;
      latencies[me].Add(Micros(t1 - t0), act);
    }
  };
  // A game: connection i plays teams FIRST_TEAM + i, + i + CONNS, … in turn, one move of each
  // before the next move of the first, as a game's teams move side by side.
  auto whole_game = [&](int i) {
    const auto me = static_cast<std::size_t>(i);
    std::vector<std::int64_t> teams;
    for (std::int64_t t = i; t < plan.teams; t += plan.conns) teams.push_back(plan.first_team + t);
    for (std::int64_t k = 0; k < plan.moves; ++k) {
      for (std::int64_t team : teams) {
        const auto t0 = Clock::now();
        std::int64_t act = 0;
        if (std::string failed = players[me]->Move(team, Code(team * 7 + k), &act); !failed.empty()) {
          failures.Add(std::move(failed));
          continue;
        }
        latencies[me].Add(Micros(Clock::now() - t0), act);
      }
    }
  };

  CpuSample before, after;
  std::vector<std::thread> threads;
  if (plan.game) before = Sample(server_pid, postmaster_pid);
  for (int i = 0; i < plan.conns; ++i) {
    threads.emplace_back([&, i] { plan.game ? whole_game(i) : timed(i); });
  }
  // The CPU figures cover the timed window only, as the latencies do.
  if (!plan.game) {
    std::this_thread::sleep_until(measure_from);
    before = Sample(server_pid, postmaster_pid);
    std::this_thread::sleep_until(stop_at);
    after = Sample(server_pid, postmaster_pid);
  }
  for (std::thread& t : threads) t.join();
  if (plan.game) after = Sample(server_pid, postmaster_pid);
  const double wall = std::chrono::duration<double>(after.at - before.at).count();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double server_cores = static_cast<double>(after.server_ns - before.server_ns) / 1e9 / wall;
  const double pg_cores = static_cast<double>(after.pg_ns - before.pg_ns) / 1e9 / wall;
  const double client_cores = (after.client_seconds - before.client_seconds) / wall;
  const double busy_cores = static_cast<double>(after.machine_ticks - before.machine_ticks) / tick / wall;

  std::vector<std::int64_t> all, act_all, story_all;
  for (const Latencies& l : latencies) {
    all.insert(all.end(), l.moves.begin(), l.moves.end());
    act_all.insert(act_all.end(), l.acts.begin(), l.acts.end());
    story_all.insert(story_all.end(), l.stories.begin(), l.stories.end());
  }
  const bool parts = plan.system != "mcp";
  const double seconds = plan.game ? wall : plan.seconds;
  auto per_move = [&](double cores) {
    return all.empty() ? 0.0 : cores * wall * 1e6 / static_cast<double>(all.size());
  };
  std::printf(
      "system=%s conns=%d teams=%lld moves=%zu seconds=%.2f rate=%.0f p50_us=%lld p99_us=%lld "
      "act_p50_us=%lld story_p50_us=%lld failures=%ld server_cores=%.2f pg_cores=%.2f client_cores=%.2f "
      "busy_cores=%.2f other_cores=%.2f server_us_per_move=%.0f pg_us_per_move=%.0f\n",
      plan.system.c_str(), plan.conns, static_cast<long long>(plan.game ? plan.teams : plan.conns), all.size(), seconds,
      static_cast<double>(all.size()) / seconds, static_cast<long long>(Percentile(all, 0.50)),
      static_cast<long long>(Percentile(all, 0.99)), static_cast<long long>(parts ? Percentile(act_all, 0.50) : 0),
      static_cast<long long>(parts ? Percentile(story_all, 0.50) : 0), failures.count.load(), server_cores, pg_cores,
      client_cores, busy_cores, std::max(0.0, busy_cores - server_cores - pg_cores - client_cores),
      per_move(server_cores), per_move(pg_cores));
  if (failures.count.load() > 0) std::fprintf(stderr, "first failure: %s\n", failures.first.c_str());
  return failures.count.load() == 0 ? 0 : 1;
}
