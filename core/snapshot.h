// Snapshot<T>: a value that one thread replaces whole while any thread reads it.
//
// The writer builds a new T and publishes it with Publish(); readers take Get(),
// a shared pointer to an immutable T that stays valid for as long as they hold
// it, however often the writer publishes meanwhile. Nobody ever sees a value
// that is half built, half moved or being reallocated.
//
// Threads: Publish() from the one owning thread (the main thread for the core's
// tables); Get() from any thread. Lock-free for readers apart from the
// reference count.
#ifndef DVRCORE_CORE_SNAPSHOT_H
#define DVRCORE_CORE_SNAPSHOT_H

#include <atomic>
#include <memory>
#include <utility>

namespace dvr {

template <typename T>
class Snapshot {
 public:
  Snapshot() : current_(std::make_shared<const T>()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Get() const { return current_.load(std::memory_order_acquire); }

  void Publish(T value) {
    current_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
};

}  // namespace dvr

#endif  // DVRCORE_CORE_SNAPSHOT_H
