// SIGTERM and SIGINT as requests to stop. They are taken by a thread that waits for them
// (sigwait), not by a handler, so that what it does may log, lock and wait like any code.
#pragma once

#include <signal.h>

#include <functional>
#include <string_view>

namespace quillmoor {

class StopSignals {
 public:
  // Blocks both signals in the calling thread and in every thread it makes from now on: make
  // one first thing in main, before any thread exists.
  StopSignals();

  // Runs on_signal with the name of each signal that comes ("SIGTERM", "SIGINT"), one after
  // the other, on a thread of its own that lives as long as the process.
  void Watch(std::function<void(std::string_view name)> on_signal) const;

 private:
  sigset_t set_;
};

}  // namespace quillmoor
