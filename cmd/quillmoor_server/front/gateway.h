// The REST gateway: one descriptor-driven transcoder in front of the gRPC service.
//
//   HTTP request ─► route table ─► codecs by Content-Type/Accept ─► request message (body,
//   path, query) ─► GenericStub call over the shared channel (asynchronous: the I/O thread is
//   free while it runs; the gateway's completion-queue thread finishes it) ─► 200 + encoded
//   answer, or the error handler.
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
#include <memory>
#include <thread>
#include <vector>

#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "internal/platform/errors.h"
#include "internal/platform/throttled_log.h"
#include "internal/platform/worker_pool.h"

namespace quillmoor::front {

class Gateway final : public IHttpHandler {
 public:
  Gateway(RouteTable routes, Marshalers marshalers, std::shared_ptr<grpc::Channel> channel);
  // Waits for the calls in flight, then closes the completion queue.
  ~Gateway() override;

  void Serve(HttpRequest request, Responder responder) const override;

  static constexpr std::size_t kLargeBody = 1 << 20;

  const RouteTable& Routes() const { return routes_; }

  struct InFlight;  // the count of calls in flight

 private:
  // Serves on the calling thread.
  void ServeHere(HttpRequest request, Responder responder) const;

  RouteTable routes_;
  Marshalers marshalers_;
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

// The client connection of the gateway: no transport security, messages up to
// max_message_bytes both ways, connected on the first call.
Result<std::shared_ptr<grpc::Channel>> DialServer(const std::string& target, int max_message_bytes);

}  // namespace quillmoor::front
