#include "internal/platform/rpc/call_data.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <string>

#include "internal/platform/rpc/call.h"
#include "internal/platform/rpc/status.h"
#include "internal/platform/text.h"

namespace quillmoor::rpc::internal {

bool Lane::TryPost(std::function<void()> work) const {
  if (waiting->fetch_add(1, std::memory_order_relaxed) >= queue_limit) {
    waiting->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  boost::asio::post(*pool, [this, work = std::move(work)] {
    waiting->fetch_sub(1, std::memory_order_relaxed);
    work();
  });
  return true;
}

bool Running::Add(CallData* call) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  calls_.insert(call);
  return true;
}

void Running::Remove(CallData* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

void Running::Stop() {
  // Under the lock, so that no listed call ends (and is deleted) while it is being stopped.
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (CallData* call : calls_) call->Stop();
}

CallData::CallData(const CallEnv* env, grpc::ServerCompletionQueue* cq)
    : env_(env), cq_(cq), stream_(&ctx_), base_(Context().WithCancel(&cancel_)) {
  // gRPC requires this registration before the call starts, hence before RequestCall.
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
      if (!env_->TryPost(ctx_.method(), [this] { RunOnLane(); })) {
        Finish(ToStatus(ErrTooManyWaiting));
        return Release();  // stands for the end of Run
      }
      return;
    case Tag::kHead:
    case Tag::kFinished:
      return Release();
    case Tag::kDone:
      cancel_->Cancel();
      return Release();
  }
}

void CallData::Stop() {
  stopped_.store(true, std::memory_order_release);
  cancel_->Cancel();
}

void CallData::Release() {
  // acq_rel makes the other threads' writes to the call visible to whichever thread deletes it.
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CallData::Classify() {
  arrived_ = Context::Clock::now();
  if (env_->relay_mark != nullptr) {
    const auto& md = ctx_.client_metadata();
    auto mark = md.find(grpc::string_ref(kRelayMarkKey.data(), kRelayMarkKey.size()));
    relayed_ =
        mark != md.end() && env_->relay_mark->Matches(std::string_view(mark->second.data(), mark->second.size()));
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

void CallData::Answer(const Result<void>& answered) {
  if (answered) {
    Count(grpc::Status::OK);
    stream_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK, &finished_);
  } else {
    Finish(ToStatus(answered.error()));
  }
}

void CallData::Run() {
  // A call that throws fails alone; the thread, and every other call, goes on.
  Answer(Guarded(*env_->faults, [&] { return Serve(); }));
  // The queue thread may have taken finished and done already; whichever of the three is last
  // deletes the call, so the hand-back from this thread is an ordering of our own.
  Release();
}

void CallData::RunOnLane() {
  if (!env_->running->Add(this)) {
    Answer(Fail(ErrStopping));
    return Release();
  }
  if (env_->table->SendsHeadEarly(ctx_.method())) {
    early_head_ = true;
    pending_.fetch_add(1, std::memory_order_relaxed);  // Run's own count keeps it above zero
    stream_.SendInitialMetadata(&head_);
  }
  Result<void> answered = Guarded(*env_->faults, [&] { return Serve(); });
  env_->running->Remove(this);
  // Whatever a handler that the stop cancelled answers (an error, or an answer that carries one,
  // such as "context canceled"), it may have committed before: the client is told so.
  if (stopped_.load(std::memory_order_acquire)) answered = Fail(ErrStopping);
  Answer(answered);
  Release();
}

Result<void> CallData::Serve() {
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
    ctx = ctx.WithDeadline(Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(
                                                       deadline - std::chrono::system_clock::now()));
  }

  Result<void> answered = env_->table->Dispatch(ctx, env_->steps, call->full_method, request_, &response_);
  if (!early_head_) {
    for (auto& [k, v] : call->response_headers) ctx_.AddInitialMetadata(LowerAscii(k), v);
  }
  return answered;
}

}  // namespace quillmoor::rpc::internal
