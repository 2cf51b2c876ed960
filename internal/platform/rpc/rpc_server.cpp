#include "internal/platform/rpc/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>

#include "internal/platform/listen_error.h"
#include "internal/platform/rpc/call_data.h"
#include "internal/platform/thread_name.h"

namespace quillmoor::rpc {
namespace {

constexpr int kCallsRequestedAhead = 16;
// How long the calls cancelled at the shutdown deadline have to answer before gRPC resets them.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Opens and closes a listener on the address, so that a taken port is reported with the
// operating system's reason before gRPC (which reports none) tries it. A host that is no
// numeric address is left to gRPC.
Result<void> ProbeListen(const std::string& address, const ListenAddress& at) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool any = at.host.empty();
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (any || ::inet_pton(AF_INET6, at.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    if (any) v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(at.port));
    len = sizeof *v6;
  } else if (::inet_pton(AF_INET, at.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(at.port));
    len = sizeof *v4;
  } else {
    return {};
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && any) {  // no IPv6 on this machine
    ss = {};
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(at.port));
    len = sizeof *v4;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(ListenErrno(address, "socket", errno));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && any) {
    int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const char* op = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    op = "bind";
  } else if (::listen(fd, 1) != 0) {
    op = "listen";
  }
  int err = errno;
  ::close(fd);
  if (op != nullptr) return Fail(ListenErrno(address, op, err));
  return {};
}

}  // namespace

struct Server::Pool {
  Pool(std::size_t n, std::size_t n_long) : pool(n), long_pool(n_long) {}
  boost::asio::thread_pool pool;
  boost::asio::thread_pool long_pool;
};

Server::Server(MethodTable table, std::vector<Step> steps, ServerOptions options)
    : table_(std::move(table)), steps_(std::move(steps)), options_(options) {
  std::size_t n = options_.workers;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (n == 0) n = std::max<std::size_t>(64, 8 * cores);
  const std::size_t n_long = options_.long_workers ? options_.long_workers : 2 * cores;
  pool_ = std::make_unique<Pool>(n, n_long);
  const std::size_t queue = options_.queue ? options_.queue : std::max<std::size_t>(1024, 4 * n);
  const std::size_t long_queue = options_.queue ? options_.queue : std::max<std::size_t>(1024, 4 * n_long);
  if (options_.metrics != nullptr) {
    std::vector<std::string> names;
    for (int i = 0; i < table_.Service()->method_count(); ++i) names.push_back(table_.Service()->method(i)->name());
    methods_ = metrics::MethodIndex(*options_.metrics, metrics::Transport::kGrpc, names);
  }
  env_ = std::make_unique<internal::CallEnv>(internal::CallEnv{
      &generic_, &table_, steps_, internal::Lane{&pool_->pool, queue, &waiting_},
      internal::Lane{&pool_->long_pool, long_queue, &long_waiting_}, &faults_, &methods_, options_.relay_mark});
}

Server::~Server() {
  if (server_) server_->Shutdown();
  // Handlers still running on the pool finish their calls before the queues close.
  pool_->pool.join();
  pool_->long_pool.join();
  for (auto& cq : queues_) cq->Shutdown();
  for (auto& t : pollers_) t.join();
}

Result<int> Server::Start(const std::string& address) {
  Result<ListenAddress> at = ParseListenAddress(address);
  if (!at) return Fail(at.error());
  // Port 0 asks for any free port, which no probe can take from us.
  if (at->port != 0) {
    if (auto probe = ProbeListen(address, *at); !probe) return Fail(probe.error());
  }

  grpc::ServerBuilder builder;
  // A second process must not share the port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(options_.max_receive_message_bytes);
  if (options_.max_metadata_bytes > 0) builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, options_.max_metadata_bytes);
  std::string host = at->host.empty() ? "[::]" : at->host.find(':') != std::string::npos ? "[" + at->host + "]" : at->host;
  int bound = 0;
  builder.AddListeningPort(host + ":" + std::to_string(at->port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterAsyncGenericService(&generic_);
  std::size_t pollers = options_.pollers;
  if (pollers == 0) pollers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  for (std::size_t i = 0; i < pollers; ++i) queues_.push_back(builder.AddCompletionQueue());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    return Fail("listen tcp " + address + ": the gRPC server could not bind", Code::kUnavailable);
  }
  for (auto& cq : queues_) {
    // A few calls requested ahead on each queue, so that a burst does not wait for re-requests.
    for (int i = 0; i < kCallsRequestedAhead; ++i) new internal::CallData(env_.get(), cq.get());
    pollers_.emplace_back([this, q = cq.get(), n = pollers_.size()] {
      NameThisThread("grpc-cq-", n);
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) {
        auto* t = static_cast<internal::CallData::Tag*>(tag);
        try {
          t->call->On(t->kind, ok);
        } catch (const std::exception& e) {
          faults_.Print(e.what());  // the queue goes on with the other calls
        }
      }
    });
  }
  return bound;
}

void Server::Shutdown(Context::Clock::time_point deadline) {
  if (!server_) return;
  // gRPC takes no new call from now and waits for the rest; at its own deadline it would reset
  // every stream still open (RST_STREAM REFUSED_STREAM, "not processed", a lie for a call that
  // committed). So our calls are cancelled first, at deadline, and answer with a status of
  // their own (call_data.h); gRPC's reset is left for what is still open kStopGrace later.
  auto until = deadline + kStopGrace;
  std::promise<void> ended;
  std::thread stopping([&] {
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(until - Context::Clock::now()));
    ended.set_value();
  });
  if (ended.get_future().wait_until(deadline) != std::future_status::ready) env_->running->Stop();
  stopping.join();
}

Error Server::Wait() {
  server_->Wait();
  return Error::New("grpc: the server has stopped", Code::kUnavailable);
}

}  // namespace quillmoor::rpc
