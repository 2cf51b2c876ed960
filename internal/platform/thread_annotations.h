// Clang's thread-safety annotations (checked with -Wthread-safety in clang builds; nothing on
// other compilers), and a mutex that carries them: a member GUARDED_BY(mu_) may be touched only
// with mu_ held, a function that REQUIRES(mu_) only be called so.
//
// A capability need not be a lock: a role such as "the connection's own I/O thread" is one too
// (ThreadRole), asserted where that thread enters the object's code, so that members only that
// thread may touch are checked the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUILLMOOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLMOOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLMOOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLMOOR_THREAD_ANNOTATION(scoped_lockable)
// Abseil (under gRPC's headers) defines these three alike; included first, its own stand.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUILLMOOR_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QUILLMOOR_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#define REQUIRES(...) QUILLMOOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMOOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUILLMOOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMOOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLMOOR_THREAD_ANNOTATION(assert_capability(x))
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUILLMOOR_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace quillmoor {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock() and Lock() let go of it for a stretch inside (the
// analysis follows which, and the end of the scope releases it only when held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// A condition variable for a Mutex. The waits take no predicate (the analysis cannot see a
// lambda's lock): callers loop on their condition, which it then checks like any other access.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu while it waits; it is held again on return (also on a spurious wake-up).
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait; false when deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A thread's right to some state, held by that thread alone (an I/O thread's connections, say);
// the code where the thread enters asserts it (Session::OnThread style), so the analysis checks
// that the state is touched nowhere else.
class CAPABILITY("role") ThreadRole {};

}  // namespace quillmoor
