// Clang's thread-safety annotations (checked with -Wthread-safety in clang builds; nothing on
// other compilers), and a mutex that carries them: a member GUARDED_BY(mu_) may be touched only
// with mu_ held, a function that REQUIRES(mu_) only be called so.
//
// A capability need not be a lock: a role such as "the connection's own I/O thread" is one too
// (ThreadRole), asserted where that thread enters the object's code, so that members only that
// thread may touch are checked the same way.
#pragma once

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
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A thread's right to some state, held by that thread alone (an I/O thread's connections, say);
// the code where the thread enters asserts it (Session::OnThread style), so the analysis checks
// that the state is touched nowhere else.
class CAPABILITY("role") ThreadRole {};

}  // namespace quillmoor
