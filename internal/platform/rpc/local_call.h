// Calls of the method table made inside the process (the HTTP front's REST calls). They take
// the road of a call from the network: the same steps, the same call facts for handlers, the
// same worker pool with its bounded queue, the same refusals. Only the loopback connection is
// left out, so the request and the answer stay messages and never become bytes:
//
//   Call ─► handler never blocks ─► steps, handler and done(answer) on the calling thread
//        └► it may block ─► worker queue full ─► done(ResourceExhausted) at once, on this thread
//                        └► else steps, handler and done(answer) on a worker
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/rpc/call.h"

namespace quillmoor::rpc {

namespace internal {
struct CallEnv;
}  // namespace internal

struct LocalRequest {
  std::string full_method;                             // "/package.Service/Method"
  Metadata metadata;                                   // the incoming metadata handlers see; keys in lower case
  std::string peer;                                    // the caller, in gRPC's form ("ipv4:10.0.0.2")
  std::unique_ptr<google::protobuf::Message> message;  // of the method's generated request class
};

struct LocalAnswer {
  // The answer, of the method's response class, or the call's Error as a gRPC client receives
  // it (its code and text, without causes).
  Result<std::unique_ptr<google::protobuf::Message>> message;
  // The response headers the handler set, keys in lower case, as a gRPC client receives them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A handle on a server's method table for calls inside the process; cheap to copy, valid while
// the server lives.
class LocalCalls {
 public:
  using Done = std::function<void(LocalAnswer)>;

  explicit LocalCalls(const internal::CallEnv* env) : env_(env) {}

  // Serves request under ctx, which carries the caller's cancellation and deadline; done runs
  // exactly once (see the top of this file for where). A call whose context has ended when the
  // handler returns is answered as a gRPC client would see it: Cancelled "Cancelled" or
  // DeadlineExceeded "Deadline Exceeded".
  void Call(const Context& ctx, LocalRequest request, Done done) const;

 private:
  const internal::CallEnv* env_;
};

}  // namespace quillmoor::rpc
