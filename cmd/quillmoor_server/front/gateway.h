// The REST gateway: one descriptor-driven transcoder in front of the gRPC service.
//
//   HTTP request ─► route table ─► codecs by Content-Type/Accept ─► request message (body,
//   path, query), metadata, deadline ─► the call ─► 200 + encoded answer, or the error handler.
//
// The call goes into the gRPC server's method table through rpc::LocalCalls, so it passes the
// same interceptor steps and worker pool as a call from the network, with the messages never
// encoded. A handler that never blocks runs, and its answer is encoded, on the I/O thread that
// owns the connection; one that may block runs and is encoded on the worker that took it. The
// channel's message limit is applied to the request and the answer as the channel would apply it.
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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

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
  // Calls into a server's table in this process; requests and answers larger than
  // max_message_bytes are refused as a channel of that limit refuses them. Every call's context
  // derives from base, so ending base (a shutdown running out of time) ends the calls.
  Gateway(RouteTable routes, Marshalers marshalers, rpc::LocalCalls local, int max_message_bytes, Context base);
  // Waits for the calls in flight.
  ~Gateway() override;

  void Serve(HttpRequest request, Responder responder) const override;

  // What a call's context takes on beyond the gateway's own: a value its handler looks for.
  using CallContext = std::function<Context(const Context&)>;
  // Serves request as above, its call made under with(the call's context).
  void Serve(HttpRequest request, Responder responder, CallContext with) const;

  static constexpr std::size_t kLargeBody = 1 << 20;

  const RouteTable& Routes() const { return routes_; }

  struct InFlight;  // the count of calls in flight

 private:
  // Serves on the calling thread.
  void ServeHere(HttpRequest request, Responder responder, const CallContext& with) const;

  struct Prepared;  // a call ready to go: its message, metadata, deadline, codec and path
  void Call(Prepared call, Responder responder) const;

  RouteTable routes_;
  Marshalers marshalers_;
  rpc::LocalCalls local_;
  int max_message_bytes_ = 0;
  Context base_;
  std::shared_ptr<InFlight> in_flight_;
  // The threads that decode large bodies; a body that finds the queue full is answered 503.
  static constexpr std::size_t kDecoders = 2;
  static constexpr std::size_t kDecodeQueue = 512;  // the body budget holds about as many
  std::unique_ptr<WorkerPool> decoders_;
  mutable log::Throttled faults_{"gateway: a call failed on an exception"};
};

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

}  // namespace quillmoor::front
