#include "internal/platform/rpc/rpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>

#include "internal/platform/rpc/call_data.h"
#include "internal/platform/thread_name.h"

namespace quillmoor::rpc {
namespace {

constexpr int kCallsRequestedAhead = 16;
// How long the calls cancelled at the shutdown deadline have to answer before gRPC resets them.
constexpr auto kStopGrace = std::chrono::seconds(2);

// How often a client may ping while no data flows (two strikes over it: GOAWAY), and how often
// the server pings a connection with calls in flight to learn that its client is still there.
constexpr int kMinClientPingMs = 10'000;
constexpr int kPingStrikes = 2;
constexpr int kKeepaliveMs = 60'000;
constexpr int kKeepaliveTimeoutMs = 20'000;

// Reflection lists the services registered on the server, and the table's service is served by
// the generic service, which registers none. This names it with one method no client calls
// (the service's name and an empty method), so that no call of the table is taken from the
// generic service; the descriptors reflection answers come from the generated pool.
class ReflectionListing final : public grpc::Service {
 public:
  explicit ReflectionListing(const std::string& service) : path_("/" + service + "/") {
    AddMethod(new grpc::internal::RpcServiceMethod(path_.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodRawCallback(0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                                 [](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*, grpc::ByteBuffer*) {
                                   auto* reactor = ctx->DefaultReactor();
                                   reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
                                   return reactor;
                                 }));
  }

 private:
  std::string path_;
};

int Millis(std::chrono::nanoseconds d) {
  return static_cast<int>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), INT32_MAX));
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
  acceptor_.reset();
  if (server_) server_->Shutdown();
  // Handlers still running on the pool finish their calls before the queues close.
  pool_->pool.join();
  pool_->long_pool.join();
  for (auto& cq : queues_) cq->Shutdown();
  for (auto& t : pollers_) t.join();
}

Result<int> Server::Start(const std::string& address) {
  // The server has no listening port of its own: the acceptor hands it every connection.
  acceptor_ = std::make_unique<Acceptor>(options_.connections,
                                         [this](int fd) { grpc::AddInsecureChannelFromFd(server_.get(), fd); });
  Result<int> bound = acceptor_->Listen(address);
  if (!bound) {
    acceptor_.reset();
    return Fail(bound.error());
  }

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(options_.max_receive_message_bytes);
  if (options_.max_metadata_bytes > 0)
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, options_.max_metadata_bytes);
  if (options_.idle_timeout.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, Millis(options_.idle_timeout));
  }
  if (options_.max_connection_age.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, Millis(options_.max_connection_age));
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, Millis(options_.max_connection_age_grace));
  }
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, kMinClientPingMs);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, kPingStrikes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);  // pings alone keep no connection
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  if (options_.memory_quota_bytes > 0) {
    grpc::ResourceQuota quota("grpc-connections");
    quota.Resize(options_.memory_quota_bytes);
    builder.SetResourceQuota(quota);
  }
  // Both are services of their own, registered before the generic one sees anything: gRPC hands
  // a call to the generic service only when no registered method matches it.
  if (options_.health) {
    health_ = std::make_unique<HealthService>(std::vector<std::string>{"", table_.Service()->full_name()});
    builder.RegisterService(health_.get());
  }
  if (options_.reflection) {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    reflection_listing_ = std::make_unique<ReflectionListing>(table_.Service()->full_name());
    builder.RegisterService(reflection_listing_.get());
  }
  builder.RegisterAsyncGenericService(&generic_);
  std::size_t pollers = options_.pollers;
  if (pollers == 0) pollers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  for (std::size_t i = 0; i < pollers; ++i) queues_.push_back(builder.AddCompletionQueue());
  server_ = builder.BuildAndStart();
  if (!server_) {
    acceptor_.reset();
    return Fail("listen tcp " + address + ": the gRPC server could not start", Code::kUnavailable);
  }
  acceptor_->Start();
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
  return *bound;
}

void Server::SetServing(bool serving) {
  if (health_) health_->SetServing(serving);
}

void Server::Shutdown(Context::Clock::time_point deadline) {
  if (!server_) return;
  acceptor_->StopAccepting();
  if (health_) health_->Shutdown();  // its Watch streams end now rather than at the deadline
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
