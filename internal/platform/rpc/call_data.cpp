#include "internal/platform/rpc/call_data.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <string>

#include "internal/platform/rpc/call.h"
#include "internal/platform/rpc/status.h"
#include "internal/platform/text.h"

namespace quillmoor::rpc::internal {
CallData::CallData(const CallEnv* env, grpc::ServerCompletionQueue* cq)
    : env_(env), cq_(cq), stream_(&ctx_), base_(Context().WithCancel(&cancel_)) {
  ctx_.AsyncNotifyWhenDone(&done_);
  env_->service->RequestCall(&ctx_, &stream_, cq_, cq_, &requested_);
}

void CallData::On(Tag::Kind kind, bool ok) {
  switch (kind) {
    case Tag::kRequested:
      if (!ok) return delete this;
      new CallData(env_, cq_);  // the next call of this queue
      stream_.Read(&request_, &read_);
      return;
    case Tag::kRead:
      Classify();
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
        return Release();  // stands for the end of Run
      }
      if (env_->table->NeverBlocks(ctx_.method())) return Run();
      // A full queue refuses the call now: waiting longer would only hold its memory and make
      // every later call wait too.
      if (env_->waiting->fetch_add(1, std::memory_order_relaxed) >= env_->queue_limit) {
        env_->waiting->fetch_sub(1, std::memory_order_relaxed);
        Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls waiting"));
        return Release();  // stands for the end of Run
      }
      boost::asio::post(*env_->pool, [this] {
        env_->waiting->fetch_sub(1, std::memory_order_relaxed);
        Run();
      });
      return;
    case Tag::kFinished:
      return Release();
    case Tag::kDone:
      cancel_->Cancel();
      return Release();
  }
}

void CallData::Release() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CallData::Classify() {
  arrived_ = Context::Clock::now();
  if (env_->relay_mark != nullptr) {
    const auto& md = ctx_.client_metadata();
    auto mark = md.find(grpc::string_ref(kRelayMarkKey.data(), kRelayMarkKey.size()));
    relayed_ = mark != md.end() && env_->relay_mark->Matches(std::string_view(mark->second.data(), mark->second.size()));
  }
  if (relayed_ || env_->methods == nullptr) return;
  std::string_view method = ctx_.method();
  const std::string& prefix = env_->table->Prefix();
  series_ = env_->methods->Find(method.starts_with(prefix) ? method.substr(prefix.size()) : metrics::kUnknownMethod);
}

void CallData::Count(const grpc::Status& status) {
  if (series_ != nullptr) series_->Record(static_cast<int>(status.error_code()), Context::Clock::now() - arrived_);
}

void CallData::Finish(const grpc::Status& status) {
  Count(status);
  stream_.Finish(status, &finished_);
}

void CallData::Run() {
  grpc::Status status;
  try {
    status = Serve();
  } catch (const std::exception& e) {
    // This call fails; the thread, and every other call, goes on.
    env_->faults->Print(e.what());
    status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  } catch (...) {
    env_->faults->Print("unknown exception");
    status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
  if (status.ok()) {
    Count(status);
    stream_.WriteAndFinish(response_, grpc::WriteOptions(), status, &finished_);
  } else {
    Finish(status);
  }
  // The queue thread may have taken finished and done already; whichever of the three is last
  // deletes the call, so the hand-back from this thread is an ordering of our own.
  Release();
}

grpc::Status CallData::Serve() {
  auto call = std::make_shared<Call>();
  call->full_method = ctx_.method();
  call->transport = relayed_ ? Transport::kRest : Transport::kGrpc;
  call->peer = ctx_.peer();
  for (const auto& [k, v] : ctx_.client_metadata()) {
    std::string key = LowerAscii(std::string_view(k.data(), k.size()));
    if (key == kRelayMarkKey) continue;  // the front's mark, or someone's try at it
    call->metadata.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  Context ctx = WithCall(base_, call);
  auto deadline = ctx_.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    ctx = ctx.WithDeadline(Context::Clock::now() +
                           std::chrono::duration_cast<Context::Clock::duration>(deadline - std::chrono::system_clock::now()));
  }

  Result<void> answered = env_->table->Dispatch(ctx, env_->steps, call->full_method, request_, &response_);
  for (auto& [k, v] : call->response_headers) ctx_.AddInitialMetadata(LowerAscii(k), v);
  return answered ? grpc::Status::OK : ToStatus(answered.error());
}

}  // namespace quillmoor::rpc::internal
