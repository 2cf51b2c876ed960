// The method table of one gRPC service and the road of one call through it:
//
//   full method name ─► known to the service? (else ErrUnknownMethod) ─► step 1 ─► … ─► step n
//   ─► the registered handler (else ErrNotImplemented) ─► decode request, handle, encode answer
//
// Every stage answers with a Result: a refusal of a step is an Error like any store error, and
// the server turns it into a status once, at the wire; a failure the handler answered in its
// answer (Answered) passes the steps as a failure and leaves the table as the answer. The table is made by a Builder at
// start-up; a built table is immutable and shared by every thread without locks. Nothing here
// needs a server, so the road is tested directly.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/function_ref.h"
#include "internal/platform/rpc/status.h"

namespace quillmoor::rpc {

// A full name outside the service ("unknown method /pkg.Service/Nope").
inline const Error ErrUnknownMethod = Error::New("unknown method", Code::kUnimplemented);
// A method of the service without a handler ("method GetMe not implemented").
inline const Error ErrNotImplemented = Error::New("method not implemented", Code::kUnimplemented);

// A failure the handler answers inside its answer (a service error in the answer's own field):
// the client gets the answer with status OK, while the steps see the failure with its causes,
// as they see any other. The handler has filled its answer when it returns Answered(err).
inline const Error ErrAnswered = Error::New("answered in the answer");
inline Error Answered(const Error& err) { return ErrAnswered.Around(err); }

// The rest of the road after a step: the next steps and the handler, under the context given.
using Next = FunctionRef<Result<void>(const Context&)>;
// One interceptor step: passes the call on with next(ctx) (possibly under a derived context),
// or refuses it with an Error. Steps run in the order the server was given them.
using Step = std::function<Result<void>(const Context& ctx, std::string_view full_method, Next next)>;

class MethodTable {
 public:
  // Whether a handler may wait on I/O. Handlers that never do (no database, no network) run on
  // the completion-queue thread that read the request, saving the hand-off to the worker pool.
  // Handlers that hold their worker for long (waiting on the password hasher) run on workers of
  // their own, so that a burst of them can never take every worker from the other calls.
  enum class Blocking { kMayBlock, kNever, kLong };
  // When a direct gRPC call of a blocking handler sends its response head. kEarly: as a worker
  // takes the call, before the handler runs, so that a proxy has passed the head on before the
  // call can do anything (a stream the head reached is no longer one the proxy may report as
  // refused, i.e. never processed, should this process die). kWithAnswer: with the answer, for
  // handlers that set response headers (SetResponseHeader reaches gRPC clients only then).
  enum class Head { kEarly, kWithAnswer };

  using RawHandler = std::function<Result<void>(const Context&, grpc::ByteBuffer& in, grpc::ByteBuffer* out)>;
  // The same handler on messages, for calls made inside the process: no encoding either way.
  // in is an instance of the method's generated request class; the answer, set in out, is of its
  // response class.
  using MessageHandler = std::function<Result<void>(const Context&, const google::protobuf::Message& in,
                                                    std::unique_ptr<google::protobuf::Message>& out)>;

  class Builder {
   public:
    explicit Builder(const google::protobuf::ServiceDescriptor* service);

    // Registers handler, a Result<void>(const Context&, const Req&, Rsp&), for the method of
    // this name; Req and Rsp must be its message types, else Build() fails.
    template <typename Req, typename Rsp, typename F>
    Builder& Add(std::string_view method, F handler, Blocking blocking = Blocking::kMayBlock,
                 Head head = Head::kEarly) {
      auto shared = std::make_shared<F>(std::move(handler));
      RawHandler raw = [h = shared](const Context& ctx, grpc::ByteBuffer& in, grpc::ByteBuffer* out) -> Result<void> {
        Req req;
        if (auto read = FromStatus(grpc::GenericDeserialize<grpc::ProtoBufferReader, Req>(&in, &req)); !read) {
          return read;
        }
        Rsp rsp;
        Result<void> handled = (*h)(ctx, req, rsp);
        if (!handled && !Is(handled.error(), ErrAnswered)) return handled;
        bool own = false;
        if (auto written = FromStatus(grpc::GenericSerialize<grpc::ProtoBufferWriter, Rsp>(rsp, out, &own)); !written) {
          return written;
        }
        return handled;
      };
      MessageHandler typed = [h = std::move(shared)](const Context& ctx, const google::protobuf::Message& in,
                                                     std::unique_ptr<google::protobuf::Message>& out) -> Result<void> {
        const Req* req = google::protobuf::DynamicCastToGenerated<Req>(&in);
        if (req == nullptr) return Fail("rpc: the request is no " + Req::descriptor()->full_name(), Code::kInternal);
        auto rsp = std::make_unique<Rsp>();
        Result<void> handled = (*h)(ctx, *req, *rsp);
        if (handled || Is(handled.error(), ErrAnswered)) out = std::move(rsp);
        return handled;
      };
      return AddRaw(method, Req::descriptor(), Rsp::descriptor(), {blocking, head}, std::move(raw), std::move(typed));
    }

    // The table, or the first registration that does not match the service.
    Result<MethodTable> Build() &&;

   private:
    struct Kind {
      Blocking blocking;
      Head head;
    };
    Builder& AddRaw(std::string_view method, const google::protobuf::Descriptor* req,
                    const google::protobuf::Descriptor* rsp, Kind kind, RawHandler handler, MessageHandler typed);

    struct Entry {
      RawHandler raw;
      MessageHandler typed;
      Kind kind;
    };
    std::map<std::string, Entry, std::less<>> handlers_;
    const google::protobuf::ServiceDescriptor* service_;
    std::optional<Error> error_;
  };

  const google::protobuf::ServiceDescriptor* Service() const { return service_; }
  // The "/package.Service/" prefix of every full method name of the service.
  const std::string& Prefix() const { return prefix_; }
  // True when the full name is a method of the service, registered or not.
  bool Known(std::string_view full_method) const { return methods_.contains(full_method); }
  // True when the method's handler was registered as never blocking.
  bool NeverBlocks(std::string_view full_method) const;
  // True when the method's handler was registered as holding its worker for long.
  bool HoldsLong(std::string_view full_method) const;
  // True when the method has a handler that runs on a worker and sends its head early (Head).
  bool SendsHeadEarly(std::string_view full_method) const;

  // The road of one call (see the top of this file): steps in order, then the handler, which
  // reads in and writes its answer to out.
  Result<void> Dispatch(const Context& ctx, std::span<const Step> steps, std::string_view full_method,
                        grpc::ByteBuffer& in, grpc::ByteBuffer* out) const;
  // The same road for a call made inside the process, on messages: in must be of the method's
  // request type; the answer is of its response type.
  Result<std::unique_ptr<google::protobuf::Message>> DispatchMessage(const Context& ctx, std::span<const Step> steps,
                                                                     std::string_view full_method,
                                                                     const google::protobuf::Message& in) const;

 private:
  struct Method {
    RawHandler handler;  // empty: not implemented
    MessageHandler typed;
    Blocking blocking = Blocking::kMayBlock;
    Head head = Head::kEarly;
  };
  MethodTable() = default;
  // The road up to the handler: the method, the steps, the not-implemented refusal; then last.
  Result<void> Road(const Context& ctx, std::span<const Step> steps, std::string_view full_method,
                    FunctionRef<Result<void>(const Context&, const Method&)> last) const;

  const google::protobuf::ServiceDescriptor* service_ = nullptr;
  std::string prefix_;
  std::map<std::string, Method, std::less<>> methods_;  // every method of the service
};

// The full names ("/package.Service/Method") of service's methods called names; a name the
// service does not have is an error, so a table of names is checked at start-up.
Result<std::set<std::string, std::less<>>> FullMethodNames(const google::protobuf::ServiceDescriptor* service,
                                                           std::span<const std::string_view> names);

}  // namespace quillmoor::rpc
