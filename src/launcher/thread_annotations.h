// The lock rule written where the compiler checks it: clang's thread-safety attributes under
// their own names, and the application's mutex and lock as capabilities. Other compilers see
// plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define DV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) DV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dv::launcher {

// std::mutex as a capability. Also a BasicLockable, so std::lock_guard still takes it where
// the analysis does not run (the tests).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace dv::launcher
