#include "internal/services/users_service/hash_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal/platform/thread_name.h"

namespace quillmoor::users_service {
namespace {

// How often a waiting caller looks at a context that has no deadline (a cancellation has no
// signal to wait on).
constexpr auto kCancelCheck = std::chrono::milliseconds(10);

}  // namespace

struct HashPool::Ticket {
  enum class State { kQueued, kRunning, kDone, kAbandoned, kDropped };
  std::function<void()> work;
  State state = State::kQueued;
  std::condition_variable done;
};

HashPool::HashPool(HashPoolOptions options) : nice_(options.nice), idle_(options.idle) {
  std::size_t n = options.threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(i); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& t : queue_) t->state = Ticket::State::kDropped;
    queue_.clear();
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void HashPool::Loop(std::size_t index) {
  NameThisThread("hash-", index);
  // Linux schedules threads one by one: this lowers only the calling thread.
  if (nice_ != 0) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(19, current + nice_));
  }
  if (idle_) {
    const sched_param none{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
  }
  std::unique_lock lock(mu_);
  while (true) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    std::shared_ptr<Ticket> t = std::move(queue_.front());
    queue_.pop_front();
    if (t->state != Ticket::State::kQueued) continue;  // its caller has gone: skip it
    t->state = Ticket::State::kRunning;
    lock.unlock();
    t->work();
    t->work = nullptr;  // what the job captured goes now, not with the last reference
    lock.lock();
    t->state = Ticket::State::kDone;
    t->done.notify_all();
  }
}

std::shared_ptr<HashPool::Ticket> HashPool::Submit(std::function<void()> work) {
  auto t = std::make_shared<Ticket>();
  t->work = std::move(work);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      t->state = Ticket::State::kDropped;
      return t;
    }
    queue_.push_back(t);
  }
  work_ready_.notify_one();
  return t;
}

Result<void> HashPool::Wait(const Context& ctx, const std::shared_ptr<Ticket>& t) {
  std::unique_lock lock(mu_);
  while (true) {
    if (t->state == Ticket::State::kDone) return {};
    if (t->state == Ticket::State::kDropped) return Fail(ErrCanceled);
    if (auto live = ctx.Err(); !live) {
      // Queued: the pool skips it. Running: it finishes and nobody reads the result.
      t->state = Ticket::State::kAbandoned;
      return Fail(live.error());
    }
    auto until = Context::Clock::now() + kCancelCheck;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    t->done.wait_until(lock, until);
  }
}

}  // namespace quillmoor::users_service
