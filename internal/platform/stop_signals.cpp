/*
 * Blocks the two signals in the constructor so that their default action cannot end the process,
 * then lets the detached thread of Watch take them with sigwait.
 */
#include "internal/platform/stop_signals.h"

#include <pthread.h>

#include <thread>

namespace quillmoor {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Watch(std::function<void(std::string_view name)> on_signal) const {
  std::thread([set = set_, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_signal(sig == SIGINT ? "SIGINT" : "SIGTERM");
    }
  }).detach();
}

}  // namespace quillmoor
