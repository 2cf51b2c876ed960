// Lets a server stop without cutting off the calls it has taken. Every call holds a pass from
// its start to its answer; once the drain is closed no pass is given, so the server refuses new
// calls while those inside finish. A call that must stop when time is up runs under Context(),
// which Cancel() ends.
//
//   serving:  Enter() ─► pass ─► answer ─► pass dropped
//   stopping: Close() ─► Enter() gives nothing ─► WaitIdle(deadline) ─► Cancel() the rest
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "internal/platform/context.h"
#include "internal/platform/thread_annotations.h"

namespace quillmoor {

class Drain {
 public:
  Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // A pass for a call starting now, or nullptr once the drain is closed. The call is inside
  // until the last copy of its pass is dropped. The drain must outlive its passes.
  std::shared_ptr<void> Enter();
  // The context every call that must end on Cancel() derives its own from.
  const Context& CallContext() const { return ctx_; }

  void Close();
  bool Closed() const;
  // Waits until no call is inside or the deadline passes; true when none is inside.
  bool WaitIdle(Context::Clock::time_point deadline);
  // Ends CallContext(), and with it every context derived from it.
  void Cancel();
  std::size_t Inside() const;

 private:
  void Leave();

  mutable Mutex mu_;
  CondVar idle_;
  std::size_t inside_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> closed_{false};  // read without the lock by answers on their way out
  std::shared_ptr<CancelSource> cancel_;
  Context ctx_;
};

}  // namespace quillmoor
