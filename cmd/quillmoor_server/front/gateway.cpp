#include "cmd/quillmoor_server/front/gateway.h"

#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "cmd/quillmoor_server/front/binding.h"
#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/header_rules.h"
#include "proto/service.h"

namespace quillmoor::front {
namespace {

namespace pb = google::protobuf;

}  // namespace

// Owned jointly by the gateway and the guards: the last guard is still unlocking this mutex when
// the destructor wakes, so the struct must be able to outlive the gateway's own reference.
struct Gateway::InFlight {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t calls = 0;
};

namespace {

// Counts a call from its start until everything it holds (its context, its responder) is gone.
struct InFlightGuard {
  explicit InFlightGuard(std::shared_ptr<Gateway::InFlight> f) : flight(std::move(f)) {
    std::lock_guard lock(flight->mu);
    ++flight->calls;
  }
  ~InFlightGuard() {
    std::lock_guard lock(flight->mu);
    // Notified while the lock is held; flight, a member, is released only after the lock has gone,
    // so the mutex cannot vanish while it is being unlocked.
    if (--flight->calls == 0) flight->cv.notify_all();
  }
  std::shared_ptr<Gateway::InFlight> flight;
};

// An error answer needs some path to compare with the upload routes even when the escapes are
// malformed, so the raw text stands in then.
std::string DecodedOrRaw(const std::string& raw) {
  auto decoded = DecodePath(raw);
  return decoded ? std::move(*decoded) : raw;
}

// gRPC's texts for a message over the limit of a channel, on the way out and on the way in.
Error SentTooLarge(std::size_t size, int limit) {
  return Error::New(fmt::format("Sent message larger than max ({} vs. {})", size, limit), Code::kResourceExhausted);
}
Error ReceivedTooLarge(std::size_t size, int limit) {
  return Error::New(fmt::format("Received message larger than max ({} vs. {})", size, limit), Code::kResourceExhausted);
}

// The HTTP answer to a call that ended with answer (the message, or the call's Error) and the
// response header metadata headers.
HttpResponse Answer(const IMarshaler& outbound, std::string_view path, const Result<const pb::Message*>& answer,
                    const Metadata& headers, const rpc::JsonLists* lists = nullptr) {
  if (!answer) return customErrorHandler(outbound, path, answer.error(), headers);
  auto body = lists && !lists->empty() ? outbound.MarshalWith(**answer, *lists) : outbound.Marshal(**answer);
  if (!body) return customErrorHandler(outbound, path, body.error(), headers);
  HttpResponse r;
  AddOutgoingHeaders(headers, r);
  if (std::string type = outbound.ContentType(**answer); !type.empty()) r.Set("Content-Type", std::move(type));
  r.body = std::move(*body);
  return r;
}

// Replies with make(), or with 500 "internal error" when making the answer throws (memory ran
// out decoding or encoding it, say): this call fails, the thread goes on with the others.
template <typename F>
void ReplyWith(const Responder& responder, log::Throttled& faults, const IMarshaler& outbound, F make) {
  try {
    responder.Reply(make());
  } catch (const std::exception& e) {
    faults.Print(e.what());
    // Building the fallback needs memory too and may throw in its turn. That is swallowed, since
    // an exception leaving a completion-queue thread would end the program.
    try {
      responder.Reply(StatusRecordResponse(outbound, 500, Code::kInternal, "internal error"));
    } catch (...) {
    }
  }
}

// The user agent a gRPC C++ client sends with every call; the gateway's calls carry it too, so
// that handlers see the metadata they see over a connection (the account service
// records it as the session's agent when the client sent no User-Agent of its own).
const std::string& GatewayUserAgent() {
  static const std::string agent =
      "grpc-c++/" + grpc::Version() + " grpc-c/" + grpc_version_string() + " (" + GPR_PLATFORM_STRING + "; chttp2)";
  return agent;
}

// The peer of a call in gRPC's form ("ipv4:10.0.0.2", "ipv6:[::1]"), without a port.
std::string GrpcPeer(const std::string& address) {
  if (address.empty()) return {};
  return address.find(':') == std::string::npos ? "ipv4:" + address : "ipv6:[" + address + "]";
}

}  // namespace

struct Gateway::Prepared {
  std::string full_method;
  std::unique_ptr<pb::Message> message;
  Metadata metadata;
  std::optional<std::chrono::nanoseconds> timeout;
  std::string peer;
  const IMarshaler* outbound = nullptr;
  std::string path;  // decoded
  CallContext with;
};

// The in-process form leaves the channel, the stub and the queues empty and starts no queue
// threads; local_ being set is what later sends ServeHere to CallLocal.
Gateway::Gateway(RouteTable routes, Marshalers marshalers, rpc::LocalCalls local, int max_message_bytes, Context base)
    : routes_(std::move(routes)),
      marshalers_(std::move(marshalers)),
      local_(local),
      max_message_bytes_(max_message_bytes),
      base_(std::move(base)),
      in_flight_(std::make_shared<InFlight>()),
      decoders_(std::make_unique<WorkerPool>("gateway-decode", kDecoders, kDecodeQueue)) {}

Gateway::~Gateway() {
  decoders_.reset();  // bodies being decoded become calls in flight, or answers
  {
    std::unique_lock lock(in_flight_->mu);
    in_flight_->cv.wait(lock, [&] { return in_flight_->calls == 0; });
  }
}

void Gateway::Serve(HttpRequest request, Responder responder) const {
  Serve(std::move(request), std::move(responder), nullptr);
}

void Gateway::Serve(HttpRequest request, Responder responder, CallContext with) const {
  if (request.body.size() < kLargeBody) return ServeHere(std::move(request), std::move(responder), with);
  const IMarshaler& outbound = marshalers_.Outbound(request, marshalers_.Inbound(request));
  auto task = std::make_shared<HttpRequest>(std::move(request));
  bool queued = decoders_->Submit([this, task, responder, with = std::move(with)] {
    try {
      ServeHere(std::move(*task), responder, with);
    } catch (const std::exception& e) {
      // Memory ran out decoding the body, say: this request fails, the thread goes on.
      faults_.Print(e.what());
      responder.Reply(StatusRecordResponse(marshalers_.Default(), 500, Code::kInternal, "internal error"));
    }
  });
  if (!queued) {
    responder.Reply(
        StatusRecordResponse(outbound, 503, Code::kUnavailable, "too many large bodies waiting; try again later"));
  }
}

void Gateway::ServeHere(HttpRequest request, Responder responder, const CallContext& with) const {
  const IMarshaler& inbound = marshalers_.Inbound(request);
  const IMarshaler* outbound = &marshalers_.Outbound(request, inbound);
  auto fail = [&](const Error& err) {
    responder.Reply(customErrorHandler(*outbound, DecodedOrRaw(request.path), err, {}));
  };

  auto match = routes_.Find(request.method, request.path);
  if (!match) return fail(match.error());
  if (request.body_too_large) {
    return fail(UploadRequest(request.method, request.path)
                    ? ErrRequestBodyTooLarge
                    : ReceivedTooLarge(request.too_large_length, max_message_bytes_));
  }
  const Route& route = *match->route;

  Prepared call;
  call.metadata = IncomingMetadata(request);
  if (CallMetadataSize(call.metadata, route.full_method) > static_cast<std::size_t>(kMaxMetadataBytes)) {
    return responder.Reply(
        StatusRecordResponse(*outbound, 431, Code::kInvalidArgument, "request header fields too large"));
  }
  if (const std::string* timeout = request.FirstHeader("Grpc-Timeout")) {
    auto parsed = ParseGrpcTimeout(*timeout);
    if (!parsed) return fail(Error::New("invalid grpc-timeout: " + Excerpt(*timeout), Code::kInvalidArgument));
    call.timeout = *parsed;
  }

  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(route.method->input_type());
  call.message.reset(prototype->New());
  if (auto bound = BindRequest(*match, request, inbound, call.message.get()); !bound) return fail(bound.error());
  request.body.clear();
  request.body.shrink_to_fit();

  call.full_method = route.full_method;
  call.peer = GrpcPeer(request.peer);
  call.outbound = outbound;
  call.path = DecodedOrRaw(request.path);
  call.with = with;
  Call(std::move(call), std::move(responder));
}

void Gateway::Call(Prepared call, Responder responder) const {
  if (std::size_t size = call.message->ByteSizeLong(); size > static_cast<std::size_t>(max_message_bytes_)) {
    return responder.Reply(customErrorHandler(*call.outbound, call.path, SentTooLarge(size, max_message_bytes_), {}));
  }
  // The call ends when the HTTP request does.
  std::shared_ptr<CancelSource> gone;
  Context ctx = base_.WithCancel(&gone);
  responder.OnCancel([gone] { gone->Cancel(); });
  if (call.timeout) ctx = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(*call.timeout));
  if (call.with) ctx = call.with(ctx);
  // Lists written ahead are not in the message the size check below measures; what the
  // handlers write ahead is bounded by their own limits far below the message limit.
  std::shared_ptr<rpc::JsonLists> lists;
  if (call.outbound->TakesJsonLists()) {
    lists = std::make_shared<rpc::JsonLists>();
    ctx = rpc::JsonLists::Offer(ctx, lists);
  }

  rpc::Metadata metadata;
  for (auto& [k, v] : call.metadata) metadata.emplace(std::move(k), std::move(v));
  metadata.emplace("user-agent", GatewayUserAgent());
  auto done = [this, guard = std::make_shared<InFlightGuard>(in_flight_), responder, outbound = call.outbound,
               path = std::move(call.path), lists](rpc::LocalAnswer answer) {
    ReplyWith(responder, faults_, *outbound, [&] {
      if (!answer.message) return Answer(*outbound, path, Fail(answer.message.error()), answer.headers);
      if (std::size_t size = (*answer.message)->ByteSizeLong(); size > static_cast<std::size_t>(max_message_bytes_)) {
        return Answer(*outbound, path, Fail(ReceivedTooLarge(size, max_message_bytes_)), answer.headers);
      }
      return Answer(*outbound, path, answer.message->get(), answer.headers, lists.get());
    });
  };
  local_.Call(ctx,
              rpc::LocalRequest{std::move(call.full_method), std::move(metadata), std::move(call.peer),
                                std::move(call.message)},
              std::move(done));
}

namespace {

// The routes of service, each with its messages compiled in.
Result<RouteTable> CompiledRoutes(const pb::ServiceDescriptor* service) {
  auto routes = RouteTable::FromService(service);
  if (!routes) return Fail(routes.error());
  for (const Route& r : routes->Routes()) {
    if (pb::MessageFactory::generated_factory()->GetPrototype(r.method->input_type()) == nullptr ||
        pb::MessageFactory::generated_factory()->GetPrototype(r.method->output_type()) == nullptr) {
      return Fail("method " + r.method->full_name() + ": its messages are not compiled in");
    }
  }
  return routes;
}

}  // namespace

std::optional<std::optional<std::chrono::nanoseconds>> ParseGrpcTimeout(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit_ns = 0;
  switch (text.back()) {
    case 'H':
      unit_ns = 3'600'000'000'000;
      break;
    case 'M':
      unit_ns = 60'000'000'000;
      break;
    case 'S':
      unit_ns = 1'000'000'000;
      break;
    case 'm':
      unit_ns = 1'000'000;
      break;
    case 'u':
      unit_ns = 1'000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  // Past a century or so no clock can hold the end: no limit then (or, negative, ended at once).
  if (ec == std::errc::result_out_of_range || n > std::numeric_limits<std::int64_t>::max() / 4 / unit_ns) {
    return negative ? std::optional(std::chrono::nanoseconds(0)) : std::optional<std::chrono::nanoseconds>();
  }
  return std::optional(std::chrono::nanoseconds(negative ? -n * unit_ns : n * unit_ns));
}

// The in-process counterpart of RegisterHandlerClient: max_message_bytes replaces the channel's
// limits, and base becomes the parent of the contexts the calls run under, so cancelling it
// cancels them.
Result<std::unique_ptr<Gateway>> RegisterHandlerServer(const pb::ServiceDescriptor* service, rpc::LocalCalls local,
                                                       int max_message_bytes, Context base) {
  auto routes = CompiledRoutes(service);
  if (!routes) return Fail(routes.error());
  return std::make_unique<Gateway>(std::move(*routes), Marshalers::Standard(), local, max_message_bytes,
                                   std::move(base));
}

Result<std::unique_ptr<Gateway>> RegisterQuillmoorServerHandlerServer(rpc::LocalCalls local, int max_message_bytes,
                                                                      Context base) {
  return RegisterHandlerServer(contract::QuillmoorServerService(), local, max_message_bytes, std::move(base));
}

}  // namespace quillmoor::front
