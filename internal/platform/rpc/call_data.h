// Inside the rpc module: one call of the generic asynchronous service, from the request for it
// to its end. Not for handlers (they see call.h).
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <span>

#include "internal/platform/context.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/rpc/call.h"
#include "internal/platform/rpc/method_table.h"
#include "internal/platform/rpc/relay_mark.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc::internal {

// What every call of one server shares; owned by the server, which outlives its calls.
struct CallEnv {
  grpc::AsyncGenericService* service = nullptr;
  const MethodTable* table = nullptr;
  std::span<const Step> steps;
  boost::asio::thread_pool* pool = nullptr;
  log::Throttled* faults = nullptr;  // where a call that threw is logged
  std::size_t queue_limit = 0;       // calls that may wait for a worker; one more is refused
  std::atomic<std::size_t>* waiting = nullptr;  // calls posted to the pool that no worker has taken
  const metrics::MethodIndex* methods = nullptr;  // where direct calls are counted
  const RelayMark* relay_mark = nullptr;          // the mark of the HTTP front's calls, if any

  // Hands work to the pool unless queue_limit calls already wait for a worker; false: refused.
  // A full queue refuses at once: waiting longer would only hold the call's memory and make
  // every later call wait too.
  bool TryPost(std::function<void()> work) const;
};

// The answer to a call whose handler (or step) threw.
inline const Error ErrCallFault = Error::New("internal error", Code::kInternal);
// The answer to a call refused by a full worker queue.
inline const Error ErrTooManyWaiting = Error::New("too many calls waiting", Code::kResourceExhausted);

// serve(), whose exception fails this call alone: logged (throttled) and answered ErrCallFault.
template <typename F>
auto Guarded(log::Throttled& faults, F&& serve) -> decltype(serve()) {
  try {
    return serve();
  } catch (const std::exception& e) {
    faults.Print(e.what());
  } catch (...) {
    faults.Print("unknown exception");
  }
  return Fail(ErrCallFault);
}

// The events of one call come back on the completion queue it was requested on, each with its
// own tag. The state machine:
//
//   event      ok     what happens                                   deletes the call
//   requested  yes    the next CallData is requested; read begins    -
//   requested  no     the server is shutting down; no event follows  this event
//   read       yes    Run: inline when the method never blocks,      the last of Run's end,
//                     else posted to the worker pool; Run ends with  finished and done
//                     WriteAndFinish (success) or Finish (an Error)
//   read       yes    the worker queue is full: Finish with          the last of this, finished
//                     RESOURCE_EXHAUSTED "too many calls waiting"    and done
//   read       no     Finish with INTERNAL "no request message"      the last of this, finished
//                                                                    and done
//   finished   any    the answer is out (or the call is gone)        the last of the three
//   done       any    the call is over (answered or cancelled): its  the last of the three
//                     context is cancelled, so a handler still
//                     waiting wakes at once
//
// After a successful request, finished and done each come exactly once and Run (or the failed
// read) ends once, so a count of the three decides who deletes the call. Counting the end of
// Run also orders the worker's last touch of the call before its deletion on the queue thread.
class CallData {
 public:
  CallData(const CallEnv* env, grpc::ServerCompletionQueue* cq);

  struct Tag {
    CallData* call;
    enum Kind { kRequested, kRead, kFinished, kDone } kind;
  };

  // Handles one event of this call; may delete it.
  void On(Tag::Kind kind, bool ok);

 private:
  void Release();
  // Learns who made the call (relay mark) and which series counts it.
  void Classify();
  void Count(const grpc::Status& status);
  void Finish(const grpc::Status& status);
  void Run();
  // The call through the steps and its handler, up to the result to finish with.
  Result<void> Serve();

  const CallEnv* env_;
  grpc::ServerCompletionQueue* cq_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  // Ends the call's context when gRPC reports the call over; copies that outlive the call see
  // it cancelled too.
  std::shared_ptr<CancelSource> cancel_;
  Context base_;
  bool relayed_ = false;                     // the HTTP front's call
  metrics::Method* series_ = nullptr;        // counts this call; null: not counted
  Context::Clock::time_point arrived_{};
  std::atomic<int> pending_{3};  // the end of Run, finished and done
  Tag requested_{this, Tag::kRequested};
  Tag read_{this, Tag::kRead};
  Tag finished_{this, Tag::kFinished};
  Tag done_{this, Tag::kDone};
};

}  // namespace quillmoor::rpc::internal
