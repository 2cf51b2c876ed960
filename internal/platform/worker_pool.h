// A fixed set of threads for work that may wait (the database, the network), so that threads
// which must never block (the HTTP front's I/O threads) hand it over. The queue is bounded: when
// it is full, Submit refuses at once and the caller answers "busy" instead of piling up work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/throttled_log.h"

namespace quillmoor {

class WorkerPool {
 public:
  // name names the threads ("name-3") and the log line of a task that throws.
  WorkerPool(std::string name, std::size_t threads, std::size_t max_queued);
  // Lets the queued tasks run, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; false, and task is dropped unrun, when max_queued tasks are already waiting.
  // An exception out of a task is logged (at most once a minute) and ends only that task.
  bool Submit(std::function<void()> task);
  // Tasks waiting for a thread now.
  std::size_t Queued() const;

 private:
  void Work();

  std::size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  log::Throttled faults_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmoor
