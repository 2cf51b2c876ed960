// A unary gRPC server driven by a method table. Every call of the service goes one road:
//
//   completion-queue thread: the call and its request bytes ─► worker pool: interceptor steps ─►
//   handler ─► the Result, as a status at the wire (ToStatus) ─► reply
//
// The server runs on gRPC's asynchronous API: a few completion queues, each polled by one thread
// of ours, carry every event of a call (call_data.h draws its states), so a call costs a few
// thread hand-offs and none through gRPC's own callback threads. Handlers may block (database,
// object store, mail), so they run on a worker pool of our own and never on the queue threads,
// unless registered as never blocking. The table and the steps are fixed before Start(). An
// exception out of a handler (or a step) fails that call alone with INTERNAL; it is logged at
// most once a minute.
//
// Connections come through an acceptor of our own (acceptor.h: the cap, the share per address,
// the handshake time, recovery when descriptors run out); gRPC's channel arguments bound the
// rest: the idle time and age of a connection, the pings a client may send, and memory.
//
// The parts: method_table.h (the road of a call, pure), call.h (what handlers see of the call),
// status.h (Error <-> status), call_data.h (the state machine), local_call.h (the same road for
// calls from inside the process), this file (listening, queues).
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/rpc/acceptor.h"
#include "internal/platform/rpc/call.h"
#include "internal/platform/rpc/health_service.h"
#include "internal/platform/rpc/local_call.h"
#include "internal/platform/rpc/method_table.h"
#include "internal/platform/rpc/relay_mark.h"
#include "internal/platform/rpc/status.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc {

namespace internal {
struct CallEnv;
}  // namespace internal

struct ServerOptions {
  // Connections: their admission (acceptor.h), and what gRPC's channel arguments bound.
  AcceptorOptions connections{};
  // A connection with no call for this long is sent GOAWAY and closed; 0: never.
  std::chrono::nanoseconds idle_timeout{0};
  // A connection this old is sent GOAWAY; its calls then have the grace to end. 0: no age.
  std::chrono::nanoseconds max_connection_age{0};
  std::chrono::nanoseconds max_connection_age_grace{0};
  std::size_t memory_quota_bytes = 0;  // gRPC's buffers of every connection together; 0: no quota
  std::size_t workers = 0;             // 0: a default from the machine's cores
  // Calls that may wait for a free worker; one more is refused at once with RESOURCE_EXHAUSTED
  // instead of queueing without bound. 0: a default, 1,024 or four per worker if more.
  std::size_t queue = 0;
  // Workers of the handlers that hold theirs for long (Blocking::kLong), with a queue of the
  // same rule; 0: twice the cores.
  std::size_t long_workers = 0;
  std::size_t pollers = 0;                  // completion-queue threads; 0: a quarter of the cores, 2 to 4
  int max_receive_message_bytes = 4 << 20;  // gRPC's default unless set
  int max_metadata_bytes = 0;               // metadata of one call; 0: gRPC's default (8 KiB)
  // Where direct gRPC calls are counted (per method and status code, with their latency); the
  // calls that carry relay_mark are the HTTP front's and are not counted here. Null: none.
  metrics::Registry* metrics = nullptr;
  const RelayMark* relay_mark = nullptr;
  // grpc.health.v1.Health (Check and Watch) for "" and the table's service, as SetServing says.
  bool health = false;
  // Server reflection from the generated descriptors, listing the table's service too.
  bool reflection = false;
};

class Server {
 public:
  // steps run in this order in front of every handler.
  Server(MethodTable table, std::vector<Step> steps, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds address (":8080" for every interface, "127.0.0.1:0" for a free loopback port) and
  // starts serving; returns the bound port. The error text is the operating system's reason
  // ("listen tcp :8080: bind: address already in use").
  Result<int> Start(const std::string& address);
  // Blocks until the server stops; returns the reason.
  Error Wait();
  // Stops taking calls and connections at once; the calls in flight may finish until deadline,
  // then the rest are cancelled (their contexts end) and answer UNAVAILABLE "the server is
  // stopping: the call may have completed" as their handlers return; gRPC resets any call still
  // open two seconds later. Returns once every call has ended.
  void Shutdown(Context::Clock::time_point deadline);
  // With options.health: what the health service answers for "" and the table's service from now
  // on (NOT_SERVING until the first call); Watch streams hear each change. Shutdown() makes
  // both NOT_SERVING for good.
  void SetServing(bool serving);
  // Connections that hold a slot of the cap now.
  std::size_t Connections() const { return acceptor_ ? acceptor_->Open() : 0; }
  // Calls that wait for a free worker now.
  std::size_t Waiting() const {
    return waiting_.load(std::memory_order_relaxed) + long_waiting_.load(std::memory_order_relaxed);
  }

  // Calls of this server's table from inside the process, on the same steps and workers; they
  // need no Start(). Valid while the server lives.
  LocalCalls Local() const { return LocalCalls(env_.get()); }

 private:
  struct Pool;

  MethodTable table_;
  std::vector<Step> steps_;
  ServerOptions options_;
  grpc::AsyncGenericService generic_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<grpc::Service> reflection_listing_;
  log::Throttled faults_{"grpc: a call failed on an exception"};
  std::unique_ptr<Pool> pool_;
  metrics::MethodIndex methods_;
  std::unique_ptr<internal::CallEnv> env_;
  std::atomic<std::size_t> waiting_{0};       // calls handed to the pool that no worker has taken yet
  std::atomic<std::size_t> long_waiting_{0};  // the same for the long lane
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Acceptor> acceptor_;  // after server_: it hands connections to it
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> pollers_;
};

}  // namespace quillmoor::rpc
