// Snapshot<T>: a value that one thread replaces whole while any thread reads it.
//
// The writer builds a new T and publishes it with Publish(); readers take Get(),
// a shared pointer to an immutable T that stays valid for as long as they hold
// it, however often the writer publishes meanwhile. Nobody ever sees a value
// that is half built, half moved or being reallocated.
//
// Threads: Publish() from the one owning thread (the main thread for the core's
// tables); Get() from any thread. mutex_ is a leaf lock held only to copy or
// swap the pointer; the old value is released outside it. (A plain mutex
// rather than std::atomic<std::shared_ptr>: the latter's reader unlocks with
// relaxed order in libstdc++ 12, which leaves its pointer read unordered
// against the next Publish and is reported as a race by ThreadSanitizer.)
#ifndef DVRCORE_BASE_SNAPSHOT_H
#define DVRCORE_BASE_SNAPSHOT_H

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace dvr {

template <typename T>
class Snapshot {
 public:
  Snapshot() : current_(std::make_shared<const T>()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Get() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return current_;
  }

  void Publish(T value) EXCLUDES(mutex_) {
    std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
    {
      MutexLock lock(mutex_);
      current_.swap(next);
    }
    // `next` now holds the previous value; a last reference is dropped here, unlocked.
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const T> current_ GUARDED_BY(mutex_);
};

}  // namespace dvr

#endif  // DVRCORE_BASE_SNAPSHOT_H
