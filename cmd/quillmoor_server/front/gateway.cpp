#include "cmd/quillmoor_server/front/gateway.h"

#include <google/protobuf/message.h>
#include <grpcpp/create_channel.h>

#include <condition_variable>
#include <mutex>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "cmd/quillmoor_server/front/binding.h"
#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/header_rules.h"
#include "internal/platform/rpc/status.h"
#include "internal/platform/thread_name.h"
#include "proto/service.h"

namespace quillmoor::front {
namespace {

namespace pb = google::protobuf;

}  // namespace

struct Gateway::InFlight {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t calls = 0;
};

namespace {

// Counts a call from its start until everything it holds (the context and its channel
// reference) is gone.
struct InFlightGuard {
  explicit InFlightGuard(std::shared_ptr<Gateway::InFlight> f) : flight(std::move(f)) {
    std::lock_guard lock(flight->mu);
    ++flight->calls;
  }
  ~InFlightGuard() {
    std::lock_guard lock(flight->mu);
    if (--flight->calls == 0) flight->cv.notify_all();
  }
  std::shared_ptr<Gateway::InFlight> flight;
};

Metadata FromMultimap(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  out.reserve(md.size());
  for (const auto& [k, v] : md) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

std::string DecodedOrRaw(const std::string& raw) {
  auto decoded = DecodePath(raw);
  return decoded ? std::move(*decoded) : raw;
}

// One call in flight, from the request message to the HTTP answer.
struct PendingCall {
  PendingCall(std::shared_ptr<Gateway::InFlight> f, Responder r) : guard(std::move(f)), responder(std::move(r)) {}

  // Runs once the call has ended.
  void Complete() {
    Metadata headers = FromMultimap(context.GetServerInitialMetadata());
    if (auto answered = rpc::FromStatus(status); !answered) {
      responder.Reply(customErrorHandler(*outbound, path, answered.error(), headers));
      return;
    }
    std::unique_ptr<pb::Message> out(pb::MessageFactory::generated_factory()->GetPrototype(output_type)->New());
    if (auto st = grpc::GenericDeserialize<grpc::ProtoBufferReader, pb::Message>(&response, out.get()); !st.ok()) {
      Error err = Error::New("failed to parse the answer: " + st.error_message(), Code::kInternal);
      responder.Reply(customErrorHandler(*outbound, path, err, headers));
      return;
    }
    auto body = outbound->Marshal(*out);
    if (!body) {
      responder.Reply(customErrorHandler(*outbound, path, body.error(), headers));
      return;
    }
    HttpResponse r;
    AddOutgoingHeaders(headers, r);
    if (std::string type = outbound->ContentType(*out); !type.empty()) r.Set("Content-Type", std::move(type));
    r.body = std::move(*body);
    responder.Reply(std::move(r));
  }

  InFlightGuard guard;  // first member: released last
  Responder responder;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  grpc::Status status;
  const IMarshaler* outbound = nullptr;
  const pb::Descriptor* output_type = nullptr;
  std::string path;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  std::shared_ptr<PendingCall> self;  // keeps the call alive until its end comes off the queue
};

}  // namespace

Gateway::Gateway(RouteTable routes, Marshalers marshalers, std::shared_ptr<grpc::Channel> channel)
    : routes_(std::move(routes)),
      marshalers_(std::move(marshalers)),
      channel_(std::move(channel)),
      stub_(std::make_unique<grpc::GenericStub>(channel_)),
      in_flight_(std::make_shared<InFlight>()),
      queues_(kQueues),
      decoders_(std::make_unique<WorkerPool>("gateway-decode", kDecoders, kDecodeQueue)) {
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    threads_.emplace_back([this, q = &queues_[i], i] {
      NameThisThread("gateway-cq-", i);
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) {
        // A unary call has one event: its end, whatever the status.
        auto* call = static_cast<PendingCall*>(tag);
        std::shared_ptr<PendingCall> keep = std::move(call->self);
        try {
          call->Complete();
        } catch (const std::exception& e) {
          // Memory ran out decoding or encoding the answer, say: this call fails, the thread
          // goes on finishing the others.
          faults_.Print(e.what());
          try {
            call->responder.Reply(StatusRecordResponse(*call->outbound, 500, Code::kInternal, "internal error"));
          } catch (...) {
          }
        }
      }
    });
  }
}

Gateway::~Gateway() {
  decoders_.reset();  // bodies being decoded become calls in flight, or answers
  {
    std::unique_lock lock(in_flight_->mu);
    in_flight_->cv.wait(lock, [&] { return in_flight_->calls == 0; });
  }
  for (auto& q : queues_) q.Shutdown();
  for (auto& t : threads_) t.join();
}

void Gateway::Serve(HttpRequest request, Responder responder) const {
  if (request.body.size() < kLargeBody) return ServeHere(std::move(request), std::move(responder));
  const IMarshaler& outbound = marshalers_.Outbound(request, marshalers_.Inbound(request));
  auto task = std::make_shared<HttpRequest>(std::move(request));
  bool queued = decoders_->Submit([this, task, responder] {
    try {
      ServeHere(std::move(*task), responder);
    } catch (const std::exception& e) {
      // Memory ran out decoding the body, say: this request fails, the thread goes on.
      faults_.Print(e.what());
      responder.Reply(StatusRecordResponse(marshalers_.Default(), 500, Code::kInternal, "internal error"));
    }
  });
  if (!queued) {
    responder.Reply(StatusRecordResponse(outbound, 503, Code::kUnavailable, "too many large bodies waiting; try again later"));
  }
}

void Gateway::ServeHere(HttpRequest request, Responder responder) const {
  const IMarshaler& inbound = marshalers_.Inbound(request);
  const IMarshaler* outbound = &marshalers_.Outbound(request, inbound);
  auto fail = [&](const Error& err) {
    responder.Reply(customErrorHandler(*outbound, DecodedOrRaw(request.path), err, {}));
  };

  auto match = routes_.Find(request.method, request.path);
  if (!match) return fail(match.error());
  if (request.body_too_large) return fail(ErrRequestBodyTooLarge);
  const Route& route = *match->route;

  Metadata metadata = IncomingMetadata(request);
  if (CallMetadataSize(metadata, route.full_method) > static_cast<std::size_t>(kMaxMetadataBytes)) {
    return responder.Reply(StatusRecordResponse(*outbound, 431, Code::kInvalidArgument, "request header fields too large"));
  }

  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(route.method->input_type());
  std::unique_ptr<pb::Message> in(prototype->New());
  if (auto bound = BindRequest(*match, request, inbound, in.get()); !bound) return fail(bound.error());

  auto call = std::make_shared<PendingCall>(in_flight_, responder);
  call->outbound = outbound;
  call->output_type = route.method->output_type();
  call->path = DecodedOrRaw(request.path);
  for (auto& [k, v] : metadata) call->context.AddMetadata(k, v);
  bool own = false;
  if (auto encoded = rpc::FromStatus(grpc::GenericSerialize<grpc::ProtoBufferWriter, pb::Message>(*in, &call->request, &own));
      !encoded) {
    return fail(encoded.error());
  }
  in.reset();
  request.body.clear();
  request.body.shrink_to_fit();

  // The call ends when the HTTP request does.
  responder.OnCancel([weak = std::weak_ptr<PendingCall>(call)] {
    if (auto c = weak.lock()) c->context.TryCancel();
  });
  // The answer is finished on the queue's thread, which already holds it; no further hop.
  call->self = call;
  call->reader = stub_->PrepareUnaryCall(&call->context, route.full_method, call->request,
                                         &queues_[next_queue_.fetch_add(1, std::memory_order_relaxed) % queues_.size()]);
  call->reader->StartCall();
  call->reader->Finish(&call->response, &call->status, call.get());
}

Result<std::unique_ptr<Gateway>> RegisterHandlerClient(const pb::ServiceDescriptor* service,
                                                       std::shared_ptr<grpc::Channel> channel) {
  if (!channel) return Fail("no client connection");
  auto routes = RouteTable::FromService(service);
  if (!routes) return Fail(routes.error());
  for (const Route& r : routes->Routes()) {
    if (pb::MessageFactory::generated_factory()->GetPrototype(r.method->input_type()) == nullptr ||
        pb::MessageFactory::generated_factory()->GetPrototype(r.method->output_type()) == nullptr) {
      return Fail("method " + r.method->full_name() + ": its messages are not compiled in");
    }
  }
  return std::make_unique<Gateway>(std::move(*routes), Marshalers::Standard(), std::move(channel));
}

Result<std::unique_ptr<Gateway>> RegisterQuillmoorServerHandlerClient(std::shared_ptr<grpc::Channel> channel) {
  return RegisterHandlerClient(contract::QuillmoorServerService(), std::move(channel));
}

Result<std::shared_ptr<grpc::Channel>> DialServer(const std::string& target, int max_message_bytes) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(max_message_bytes);
  args.SetMaxReceiveMessageSize(max_message_bytes);
  // Answers' header metadata may be as large as the server takes from us.
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return Fail("grpc: cannot create a client connection to " + target);
  return channel;
}

}  // namespace quillmoor::front
