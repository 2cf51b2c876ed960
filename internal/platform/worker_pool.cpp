/*
 * Starts the threads in the constructor; each loops in Work, taking tasks oldest first from one
 * queue that mu_ guards together with stopping_. Tasks run with mu_ released, so a slow one holds
 * up neither Submit nor the other workers.
 */
#include "internal/platform/worker_pool.h"

#include <exception>
#include <utility>

#include "internal/platform/thread_name.h"

namespace quillmoor {

WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t max_queued)
    : max_queued_(max_queued), faults_(name + ": a task failed on an exception") {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name, i] {
      NameThisThread(name + "-", i);
      Work();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so that no worker can test the condition, miss the change and then sleep
    // through notify_all.
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Running tasks do not count: with 2 threads and max_queued 3, the pool holds up to 5 tasks.
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      faults_.Print(e.what());
    } catch (...) {
      faults_.Print("unknown exception");
    }
  }
}

}  // namespace quillmoor
