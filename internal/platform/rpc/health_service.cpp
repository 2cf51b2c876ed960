/*
 * Answers health probes from two flags, serving_ and shut_down_. Request bytes pass through
 * ServiceOf and ParseHealthCheckRequest to become a service name, StatusOf turns the name into a
 * number, and Answer encodes it. A Check call ends there, while a Watch call gets a Watcher, kept
 * in watchers_ so that SetServing and Shutdown can push later changes to it. The service's mu_ is
 * taken before a watcher's mu_, and OnDone calls Forget without holding the watcher's own.
 */
#include "internal/platform/rpc/health_service.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include <algorithm>
#include <optional>

namespace quillmoor::rpc {
namespace {

using google::protobuf::internal::WireFormatLite;

// HealthCheckResponse.ServingStatus.
constexpr int kServing = 1;
constexpr int kNotServing = 2;
constexpr int kServiceUnknown = 3;

std::optional<std::string> ServiceOf(const grpc::ByteBuffer& request) {
  grpc::Slice slice;
  if (!request.DumpToSingleSlice(&slice).ok()) return std::nullopt;
  return ParseHealthCheckRequest(std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()));
}

// HealthCheckResponse{status}.
grpc::ByteBuffer Answer(int status) {
  // The tag is 1 << 3 | 0 = 8 and the statuses used here are 1 to 3, so each takes a single varint
  // byte: kNotServing gives 08 02. A value above 127 would need a longer encoding.
  const char bytes[] = {static_cast<char>(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_VARINT)),
                        static_cast<char>(status)};
  grpc::Slice slice(bytes, sizeof bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// Empty bytes are a valid request and give "". When field 1 occurs twice the later value stands.
// The bytes 0A 03 66 6F 6F give "foo".
std::optional<std::string> ParseHealthCheckRequest(std::string_view bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::string service;
  // ReadTag returns 0 at the end of the input and also on a bad tag, so the loop's end alone does
  // not prove the message was whole.
  while (std::uint32_t tag = in.ReadTag()) {
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      if (!WireFormatLite::ReadString(&in, &service)) return std::nullopt;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;  // a tag of 0, or bytes after one
  return service;
}

// One Watch stream: at most one write in flight, the latest status waiting behind it.
class HealthService::Watcher final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  Watcher(HealthService* health, bool known) : known_(known), health_(health) {}
  const bool known_;  // a name Check knows: its status follows SetServing

  // Sends status unless it is the one last sent; with last, ends the stream after it.
  void Send(int status, bool last) {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // gRPC allows one outstanding write per stream. A newer status replaces the waiting one, but a
    // request to end the stream sticks. With SERVING in flight, NOT_SERVING then SERVING leaves
    // SERVING waiting, which WriteLocked drops as already sent.
    if (writing_) {
      pending_ = status;
      pending_last_ = pending_last_ || last;
      return;
    }
    WriteLocked(status, last);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (finished_) return;
    if (!ok) {  // the client is gone
      // A stream may be finished once, and a failed write and OnCancel can both occur for it;
      // finished_ lets the first of them call Finish.
      finished_ = true;
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the stream was closed"));
      return;
    }
    if (pending_) {
      int status = *pending_;
      pending_.reset();
      WriteLocked(status, pending_last_);
    }
  }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    // Leaving watchers_ before the delete keeps SetServing and Shutdown, which walk the set under
    // the service's mu_, from reaching a freed watcher. For a watcher that was not inserted, the
    // erase does nothing.
    health_->Forget(this);
    delete this;
  }

 private:
  // Requires mu_ held and no write in flight, since message_ is overwritten here.
  void WriteLocked(int status, bool last) {
    if (status == sent_) {
      if (last) {
        finished_ = true;
        Finish(grpc::Status::OK);
      }
      return;
    }
    sent_ = status;
    message_ = Answer(status);
    if (last) {
      finished_ = true;
      StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    writing_ = true;
    StartWrite(&message_);
  }

  HealthService* health_;
  std::mutex mu_;
  grpc::ByteBuffer message_;  // the write in flight; gRPC reads it until OnWriteDone
  // 0 equals none of the statuses sent here, so the first Send is written.
  int sent_ = 0;
  std::optional<int> pending_;
  bool pending_last_ = false;
  bool writing_ = false;
  bool finished_ = false;
};

HealthService::HealthService(std::vector<std::string> services) : services_(std::move(services)) {
  // MarkMethodRawCallback finds a method by its index in the order of the AddMethod calls: Check
  // is 0 and Watch is 1. Reordering the calls would swap the handlers.
  AddMethod(new grpc::internal::RpcServiceMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC,
                                                 nullptr));
  MarkMethodRawCallback(
      0, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
             [this](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
               auto* reactor = ctx->DefaultReactor();
               std::optional<std::string> service = ServiceOf(*request);
               if (!service) {
                 reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"));
                 return reactor;
               }
               std::unique_lock lock(mu_);
               int status = StatusOf(*service);
               lock.unlock();
               if (status == kServiceUnknown) {
                 reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
                 return reactor;
               }
               *response = Answer(status);
               reactor->Finish(grpc::Status::OK);
               return reactor;
             }));
  AddMethod(new grpc::internal::RpcServiceMethod("/grpc.health.v1.Health/Watch",
                                                 grpc::internal::RpcMethod::SERVER_STREAMING, nullptr));
  MarkMethodRawCallback(1, new grpc::internal::CallbackServerStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                               [this](grpc::CallbackServerContext*,
                                      const grpc::ByteBuffer* request) -> grpc::ServerWriteReactor<grpc::ByteBuffer>* {
                                 std::optional<std::string> service = ServiceOf(*request);
                                 // Held from reading the status until the first Send, so that no
                                 // SetServing or Shutdown can fall between them and leave the new
                                 // stream with an outdated status.
                                 std::lock_guard lock(mu_);
                                 const int status = service ? StatusOf(*service) : kServiceUnknown;
                                 auto* watcher = new Watcher(this, status != kServiceUnknown);
                                 if (service) watchers_.insert(watcher);
                                 // A malformed request is sent SERVICE_UNKNOWN and ended with OK,
                                 // whereas Check refuses it with INVALID_ARGUMENT. A stream opened
                                 // after Shutdown gets its status and ends.
                                 watcher->Send(status, !service || shut_down_);
                                 return watcher;
                               }));
}

HealthService::~HealthService() = default;

int HealthService::StatusOf(const std::string& service) {
  if (std::find(services_.begin(), services_.end(), service) == services_.end()) return kServiceUnknown;
  return serving_ && !shut_down_ ? kServing : kNotServing;
}

void HealthService::SetServing(bool serving) {
  std::lock_guard lock(mu_);
  if (shut_down_ || serving == serving_) return;
  serving_ = serving;
  for (Watcher* w : watchers_) {
    if (w->known_) w->Send(serving ? kServing : kNotServing, false);
  }
}

void HealthService::Shutdown() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  serving_ = false;
  // Streams on unknown names are included. One that was last sent NOT_SERVING gets no second
  // message, just the end.
  for (Watcher* w : watchers_) w->Send(kNotServing, true);
}

void HealthService::Forget(Watcher* watcher) {
  std::lock_guard lock(mu_);
  watchers_.erase(watcher);
}

}  // namespace quillmoor::rpc
