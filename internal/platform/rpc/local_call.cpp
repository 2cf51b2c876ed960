#include "internal/platform/rpc/local_call.h"

#include <algorithm>

#include "internal/platform/rpc/call_data.h"
#include "internal/platform/rpc/status.h"
#include "internal/platform/text.h"

namespace quillmoor::rpc {
namespace {

// gRPC's own texts for a call that its client cancelled or that outlived its deadline.
const Error ErrCallCancelled = Error::New("Cancelled", Code::kCancelled);
const Error ErrCallDeadline = Error::New("Deadline Exceeded", Code::kDeadlineExceeded);

struct Pending {
  Context ctx;
  LocalRequest request;
  LocalCalls::Done done;
};

void Serve(const internal::CallEnv& env, Pending& p) {
  auto call = std::make_shared<Call>();
  call->full_method = std::move(p.request.full_method);
  call->transport = Transport::kRest;  // counted where it entered, not by the gRPC server
  call->metadata = std::move(p.request.metadata);
  call->peer = std::move(p.request.peer);
  Context ctx = WithCall(p.ctx, call);
  LocalAnswer answer{
      internal::Guarded(
          *env.faults,
          [&] { return env.table->DispatchMessage(ctx, env.steps, call->full_method, *p.request.message); }),
      {}};
  p.request.message.reset();
  if (auto live = p.ctx.Err(); !live) {
    answer.message = Fail(Is(live.error(), ErrDeadlineExceeded) ? ErrCallDeadline : ErrCallCancelled);
  } else if (!answer.message) {
    // What a client gets over the wire: the code and the text, none of the causes.
    answer.message = Fail(FromStatus(ToStatus(answer.message.error())).error());
  }
  answer.headers.reserve(call->response_headers.size());
  for (auto& [k, v] : call->response_headers) answer.headers.emplace_back(LowerAscii(k), std::move(v));
  // In key order, as a gRPC client receives header metadata (a multimap).
  std::stable_sort(answer.headers.begin(), answer.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  p.done(std::move(answer));
}

}  // namespace

void LocalCalls::Call(const Context& ctx, LocalRequest request, Done done) const {
  const internal::CallEnv& env = *env_;
  if (env.table->NeverBlocks(request.full_method)) {
    Pending p{ctx, std::move(request), std::move(done)};
    return Serve(env, p);
  }
  auto p = std::make_shared<Pending>(Pending{ctx, std::move(request), std::move(done)});
  const std::string& method = p->request.full_method;
  if (!env.TryPost(method, [&env, p] { Serve(env, *p); })) p->done(LocalAnswer{Fail(internal::ErrTooManyWaiting), {}});
}

}  // namespace quillmoor::rpc
