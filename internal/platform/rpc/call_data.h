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
#include <mutex>
#include <span>
#include <unordered_set>

#include "internal/platform/context.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/rpc/call.h"
#include "internal/platform/rpc/method_table.h"
#include "internal/platform/rpc/relay_mark.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc::internal {

// Workers with a bounded queue.
struct Lane {
  boost::asio::thread_pool* pool = nullptr;
  std::size_t queue_limit = 0;                  // calls that may wait for a worker; one more is refused
  std::atomic<std::size_t>* waiting = nullptr;  // calls posted to the pool that no worker has taken

  // Hands work to the pool unless queue_limit calls already wait for a worker; false: refused.
  // A full queue refuses at once: waiting longer would only hold the call's memory and make
  // every later call wait too.
  bool TryPost(std::function<void()> work) const;
};

class CallData;

// The calls a worker has taken and not yet answered, so that a stopping server can end them
// with a status of its own (ErrStopping) before gRPC resets what is left.
class Running {
 public:
  // Lists call; false once Stop() has run (the call is to end at once).
  bool Add(CallData* call);
  void Remove(CallData* call);
  // Stops every listed call (CallData::Stop) and refuses later ones.
  void Stop();

 private:
  std::mutex mu_;
  bool stopping_ = false;
  std::unordered_set<CallData*> calls_;
};

// What every call of one server shares; owned by the server, which outlives its calls.
struct CallEnv {
  grpc::AsyncGenericService* service = nullptr;
  const MethodTable* table = nullptr;
  std::span<const Step> steps;
  Lane workers;                                   // the handlers that may block
  Lane long_workers;                              // the handlers that hold their worker for long
  log::Throttled* faults = nullptr;               // where a call that threw is logged
  const metrics::MethodIndex* methods = nullptr;  // where direct calls are counted
  const RelayMark* relay_mark = nullptr;          // the mark of the HTTP front's calls, if any
  std::unique_ptr<Running> running = std::make_unique<Running>();

  // Hands the blocking call of full_method to its lane; false: refused by a full queue.
  bool TryPost(std::string_view full_method, std::function<void()> work) const {
    return (table->HoldsLong(full_method) ? long_workers : workers).TryPost(std::move(work));
  }
};

// The answer to a call whose handler (or step) threw.
inline const Error ErrCallFault = Error::New("internal error", Code::kInternal);
// The answer to a call refused by a full worker queue.
inline const Error ErrTooManyWaiting = Error::New("too many calls waiting", Code::kResourceExhausted);
// The answer to a call that the server's stop ended: its handler may have committed its change.
inline const Error ErrStopping = Error::New("the server is stopping: the call may have completed", Code::kUnavailable);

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
//                     else posted to its worker lane; Run ends with  finished, done (and
//                     WriteAndFinish (success) or Finish (an Error)  head)
//   read       yes    the worker queue is full: Finish with          the last of this, finished
//                     RESOURCE_EXHAUSTED "too many calls waiting"    and done
//   read       no     Finish with INTERNAL "no request message"      the last of this, finished
//                                                                    and done
//   head       any    the early response head is out (or the call    the last of the four
//                     is gone); sent by a worker as it takes a call
//                     whose method sends its head early (Head)
//   finished   any    the answer is out (or the call is gone)        the last of the three
//                                                                    (four with head)
//   done       any    the call is over (answered or cancelled): its  the last of the three
//                     context is cancelled, so a handler still       (four with head)
//                     waiting wakes at once
//
// On a worker, a call is listed in Running from its start to its answer: a stopping server
// cancels the context of each listed call, which then ends with ErrStopping whatever its
// handler returns; a call a worker takes after the stop ends with ErrStopping at once.
//
// After a successful request, finished and done each come exactly once and Run (or the failed
// read) ends once, so a count of the three decides who deletes the call; a worker that sends
// the head adds one for it before, while its own Run still holds the count above zero. Counting
// the end of Run also orders the worker's last touch of the call before its deletion on the
// queue thread.
class CallData {
 public:
  CallData(const CallEnv* env, grpc::ServerCompletionQueue* cq);

  struct Tag {
    CallData* call;
    enum Kind { kRequested, kRead, kHead, kFinished, kDone } kind;
  };

  // Handles one event of this call; may delete it.
  void On(Tag::Kind kind, bool ok);
  // Ends the call's context for the server's stop (Running::Stop); any thread.
  void Stop();

 private:
  void Release();
  // Learns who made the call (relay mark) and which series counts it.
  void Classify();
  void Count(const grpc::Status& status);
  void Finish(const grpc::Status& status);
  // Finishes with the answer (success) or the Error.
  void Answer(const Result<void>& answered);
  void Run();
  // Run on a worker: listed in Running, the head sent early when the method wants it.
  void RunOnLane();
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
  bool relayed_ = false;               // the HTTP front's call
  metrics::Method* series_ = nullptr;  // counts this call; null: not counted
  Context::Clock::time_point arrived_{};
  std::atomic<int> pending_{3};       // the end of Run, finished and done (and head, once sent)
  std::atomic<bool> stopped_{false};  // ended by the server's stop
  bool early_head_ = false;           // the head went out before the handler ran
  Tag requested_{this, Tag::kRequested};
  Tag read_{this, Tag::kRead};
  Tag head_{this, Tag::kHead};
  Tag finished_{this, Tag::kFinished};
  Tag done_{this, Tag::kDone};
};

}  // namespace quillmoor::rpc::internal
