// The REST gateway: one descriptor-driven transcoder in front of the gRPC service.
//
//   HTTP request ─► route table ─► codecs by Content-Type/Accept ─► request message (body,
//   path, query), metadata, deadline ─► the call ─► 200 + encoded answer, or the error handler.
//
// The call goes one of two ways, with the same answers:
// - in process (RegisterQuillmoorServerHandlerServer, what the server runs): into the gRPC
//   server's method table through rpc::LocalCalls, so it passes the same interceptor steps and
//   worker pool as a call from the network, with the messages never encoded. A handler that
//   never blocks runs, and its answer is encoded, on the I/O thread that owns the connection;
//   one that may block runs and is encoded on the worker that took it. The channel's message
//   limit is applied to the request and the answer as the channel would apply it.
// - over a gRPC client connection (RegisterQuillmoorServerHandlerClient): a GenericStub call
//   on the shared channel (asynchronous: the I/O thread is free while it runs; one of the
//   gateway's completion-queue threads decodes and encodes the answer).
//
// A "Grpc-Timeout" header ("10S", "500m": digits and one of H M S m u n) is the call's
// deadline, as for a gRPC client; an unreadable one is refused 400.
//
// A request with a large body (kLargeBody or more) is decoded on a small pool of the gateway's
// own, so that turning a 60 MiB JSON body into a message never stalls the I/O thread that the
// connection shares with others.
//
// A request whose metadata would outgrow what the shared connection takes (kMaxMetadataBytes)
// is refused 431 before any call is made.
//
// No method has code of its own here: every route comes from a google.api.http rule.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <grpcpp/completion_queue.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/rpc/local_call.h"
#include "internal/platform/throttled_log.h"
#include "internal/platform/worker_pool.h"

namespace quillmoor::front {

class Gateway final : public IHttpHandler {
 public:
  // Calls over channel.
  Gateway(RouteTable routes, Marshalers marshalers, std::shared_ptr<grpc::Channel> channel);
  // Calls into a server's table in this process; requests and answers larger than
  // max_message_bytes are refused as a channel of that limit refuses them. Every call's context
  // derives from base, so ending base (a shutdown running out of time) ends the calls.
  Gateway(RouteTable routes, Marshalers marshalers, rpc::LocalCalls local, int max_message_bytes, Context base);
  // Waits for the calls in flight, then closes the completion queue.
  ~Gateway() override;

  void Serve(HttpRequest request, Responder responder) const override;

  static constexpr std::size_t kLargeBody = 1 << 20;

  const RouteTable& Routes() const { return routes_; }

  struct InFlight;  // the count of calls in flight

 private:
  // Serves on the calling thread.
  void ServeHere(HttpRequest request, Responder responder) const;

  struct Prepared;  // a call ready to go: its message, metadata, deadline, codec and path
  void CallLocal(Prepared call, Responder responder) const;
  void CallRemote(Prepared call, Responder responder) const;

  RouteTable routes_;
  Marshalers marshalers_;
  std::optional<rpc::LocalCalls> local_;  // set: calls in process
  int max_message_bytes_ = 0;
  Context base_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::shared_ptr<InFlight> in_flight_;
  // The calls' completion queues, each with the one thread that finishes its calls (decodes the
  // answer and writes it to the client); calls take them in turn.
  static constexpr std::size_t kQueues = 2;
  mutable std::vector<grpc::CompletionQueue> queues_;
  std::vector<std::thread> threads_;
  mutable std::atomic<std::size_t> next_queue_{0};
  // The threads that decode large bodies; a body that finds the queue full is answered 503.
  static constexpr std::size_t kDecoders = 2;
  static constexpr std::size_t kDecodeQueue = 512;  // the body budget holds about as many
  std::unique_ptr<WorkerPool> decoders_;
  mutable log::Throttled faults_{"gateway: a call failed on an exception"};
};

// The gateway for every HTTP rule of service, calling it over channel.
Result<std::unique_ptr<Gateway>> RegisterHandlerClient(const google::protobuf::ServiceDescriptor* service,
                                                       std::shared_ptr<grpc::Channel> channel);

// The same for brindle.quillmoor_server.QuillmoorServer.
Result<std::unique_ptr<Gateway>> RegisterQuillmoorServerHandlerClient(std::shared_ptr<grpc::Channel> channel);

// The gateway for every HTTP rule of service, calling the methods of local's server in this
// process, with max_message_bytes as the message limit both ways, under contexts derived from
// base.
Result<std::unique_ptr<Gateway>> RegisterHandlerServer(const google::protobuf::ServiceDescriptor* service,
                                                       rpc::LocalCalls local, int max_message_bytes,
                                                       Context base = Context());

// The same for brindle.quillmoor_server.QuillmoorServer.
Result<std::unique_ptr<Gateway>> RegisterQuillmoorServerHandlerServer(rpc::LocalCalls local, int max_message_bytes,
                                                                      Context base = Context());

// The time a "Grpc-Timeout" value stands for ("10S", "-5m"), as gRPC clients send it: an
// optional sign, decimal digits and one unit letter out of H M S m u n. Nothing for a value that
// is not one; an empty inner value for a time too long to count (over about 70 years), which
// sets no limit (a negative one of that size is a time already over).
std::optional<std::optional<std::chrono::nanoseconds>> ParseGrpcTimeout(std::string_view text);

// The client connection of the gateway: no transport security, messages up to
// max_message_bytes both ways, connected on the first call.
Result<std::shared_ptr<grpc::Channel>> DialServer(const std::string& target, int max_message_bytes);

}  // namespace quillmoor::front
