/*
 * Lets the rest of the road run first, then looks only at failures and hands the same Result back,
 * so watching never changes an answer.
 */
#include "internal/platform/rpc/outcomes.h"

#include <string>

#include "internal/platform/rpc/call.h"

namespace quillmoor::rpc {

Step WatchOutcomes(const metrics::Registry* metrics, FailureLog& failures) {
  return [metrics, &failures](const Context& ctx, std::string_view full_method, Next next) -> Result<void> {
    Result<void> done = next(ctx);
    if (done) return done;
    const Call* call = CallOf(ctx);
    const bool rest = call != nullptr && call->transport == Transport::kRest;
    // "/pkg.Service/GetMe" gives "GetMe"; without a slash, npos + 1 wraps to 0 and the whole name
    // stays.
    const std::string_view method = full_method.substr(full_method.rfind('/') + 1);
    if (DependencyOf(done.error()) != Dependency::kNone) {
      (void)failures.Note(std::string(rest ? "rest " : "grpc ") + std::string(method), done.error());
    }
    if (metrics != nullptr && Is(done.error(), ErrAnswered)) {
      if (metrics::Method* series =
              metrics->Find(rest ? metrics::Transport::kRest : metrics::Transport::kGrpc, method)) {
        series->RecordServiceError();
      }
    }
    return done;
  };
}

}  // namespace quillmoor::rpc
