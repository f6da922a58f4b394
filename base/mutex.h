// Mutex, MutexLock and CondVar: the core's locks, annotated so that Clang's
// thread-safety analysis checks who holds what (see thread_annotations.h).
//
// Mutex wraps std::mutex, MutexLock holds one for a scope (and may let go of
// it and take it again inside the scope), CondVar wraps
// std::condition_variable and waits on a Mutex the caller holds. They cost
// what the standard types cost; the annotations vanish outside Clang.
//
// A CondVar's waits take the mutex as an argument, so that the analysis sees
// the very lock the caller holds. A wait re-tests nothing by itself: callers
// wait in a loop on their condition, written out where the analysis sees the
// lock held (a predicate lambda is checked as a function of its own, which
// holds nothing).
#ifndef DVRCORE_BASE_MUTEX_H
#define DVRCORE_BASE_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace dvr {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. Unlock() and Lock() let go
// of it and take it again within the scope (a loop that works unlocked
// between its turns); the destructor releases it only if it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mutex while waiting for a notification (or a spurious wake-up)
  // and holds it again on return.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();  // still held: the caller's
  }
  // As Wait, but not beyond deadline: false once the deadline has passed.
  bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool woken = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace dvr

#endif  // DVRCORE_BASE_MUTEX_H
