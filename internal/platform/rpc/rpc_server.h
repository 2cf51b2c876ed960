// A unary gRPC server driven by a method table. Every call of the service goes one road:
//
//   completion-queue thread: the call and its request bytes ─► worker pool: interceptor ─►
//   handler ─► reply
//
// The server runs on gRPC's asynchronous API: a few completion queues, each polled by one thread
// of ours, carry every event of a call, so a call costs a few thread hand-offs and none through
// gRPC's own callback threads. Handlers may block (database, object store, mail), so they run
// on a worker pool of our own and never on the queue threads, unless registered as never
// blocking. The table and interceptor are fixed before Start(). An exception out of a handler
// (or the interceptor) fails that call alone with INTERNAL; it is logged at most once a minute.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/descriptor.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc {

// Incoming metadata with lower-case keys, in arrival order per key.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// Per-call facts that handlers reach through the call context.
struct Call {
  std::string full_method;  // "/package.Service/Method"
  Metadata metadata;        // incoming metadata
  std::string peer;         // transport peer, "ipv4:1.2.3.4:5678"
  std::vector<std::pair<std::string, std::string>> response_headers;  // set by handlers
};

// The call facts of ctx, or nullptr outside a gRPC call.
Call* CallOf(const Context& ctx);
// The first incoming metadata value under key (lower case), if any.
const std::string* FirstMetadata(const Context& ctx, std::string_view key);
// Adds a response header (initial metadata) to the current call.
void SetResponseHeader(const Context& ctx, std::string key, std::string value);

// An error value as a gRPC status, with the error's code and text.
grpc::Status ToStatus(const Error& err);

using Next = std::function<grpc::Status(const Context&)>;

// Stands in front of every handler of the service.
class IUnaryInterceptor {
 public:
  virtual ~IUnaryInterceptor() = default;
  virtual grpc::Status Intercept(const Context& ctx, std::string_view full_method, const Next& next) const = 0;
};

// Maps method names of one service to typed handlers.
class MethodTable {
 public:
  using RawHandler = std::function<grpc::Status(const Context&, grpc::ByteBuffer& in, grpc::ByteBuffer* out)>;

  explicit MethodTable(const google::protobuf::ServiceDescriptor* service);

  // Whether a handler may wait on I/O. Handlers that never do (no database, no network) run on
  // the completion-queue thread that read the request, saving the hand-off to the worker pool.
  enum class Blocking { kMayBlock, kNever };

  // Registers a handler for the method of this name; Req and Rsp must be its message types.
  template <typename Req, typename Rsp, typename F>
  void Add(std::string_view method, F handler, Blocking blocking = Blocking::kMayBlock) {
    AddRaw(method, Req::descriptor(), Rsp::descriptor(), blocking,
           [h = std::move(handler)](const Context& ctx, grpc::ByteBuffer& in, grpc::ByteBuffer* out) -> grpc::Status {
             Req req;
             if (grpc::Status st = grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&in, &req); !st.ok()) {
               return st;
             }
             Rsp rsp;
             grpc::Status st = h(ctx, req, rsp);
             if (!st.ok()) return st;
             bool own = false;
             return grpc::GenericSerialize<grpc::ProtoBufferWriter, Rsp>(rsp, out, &own);
           });
  }

  const google::protobuf::ServiceDescriptor* Service() const { return service_; }
  // The "/package.Service/" prefix of every full method name of the service.
  const std::string& Prefix() const { return prefix_; }
  // True when the full name is a method of the service, registered or not.
  bool Known(std::string_view full_method) const;
  // The registered handler, or nullptr.
  const RawHandler* Find(std::string_view full_method) const;
  // True when the method's handler was registered as never blocking.
  bool NeverBlocks(std::string_view full_method) const;

 private:
  void AddRaw(std::string_view method, const google::protobuf::Descriptor* req,
              const google::protobuf::Descriptor* rsp, Blocking blocking, RawHandler handler);

  const google::protobuf::ServiceDescriptor* service_;
  std::string prefix_;
  std::map<std::string, RawHandler, std::less<>> handlers_;
  std::set<std::string, std::less<>> never_block_;
};

struct ServerOptions {
  std::size_t workers = 0;                   // 0: a default from the machine's cores
  // Calls that may wait for a free worker; one more is refused at once with RESOURCE_EXHAUSTED
  // instead of queueing without bound. 0: a default, 1,024 or four per worker if more.
  std::size_t queue = 0;
  std::size_t pollers = 0;                   // completion-queue threads; 0: a quarter of the cores, 2 to 4
  int max_receive_message_bytes = 4 << 20;   // gRPC's default unless set
  int max_metadata_bytes = 0;                // metadata of one call; 0: gRPC's default (8 KiB)
};

class Server {
 public:
  Server(MethodTable table, const IUnaryInterceptor* interceptor, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds address ("0.0.0.0:8080") and starts serving. The error text is the operating system's
  // reason ("listen tcp :8080: bind: address already in use").
  Result<void> Start(const std::string& address);
  // Blocks until the server stops; returns the reason.
  Error Wait();

 private:
  class CallData;

  MethodTable table_;
  const IUnaryInterceptor* interceptor_;
  ServerOptions options_;
  grpc::AsyncGenericService generic_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::size_t queue_limit_ = 0;
  std::atomic<std::size_t> waiting_{0};  // calls handed to the pool that no worker has taken yet
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> pollers_;
  log::Throttled faults_{"grpc: a call failed on an exception"};
};

}  // namespace quillmoor::rpc
