// BaselinePipeline: the yardstick of the event-pipeline rows, the plainest
// pipeline that does the same work as the core's event bus:
//   - producers call Entry() through a pointer; it copies the 224-byte record,
//     makes the class and level checks, mallocs and copies the payload,
//     appends the record under one std::mutex to an unbounded FIFO and
//     notifies one waiter of a std::condition_variable;
//   - one consumer thread takes one record per lock, builds the 232-byte write
//     record for each subscriber, calls each subscriber through a pointer and
//     frees the payload.
// Built `counted`, for subscribers that retain buffers, each payload copy
// carries a count of its holders in front of it (the consumer's own, and one
// per subscriber call, which a subscriber that retains the buffer keeps);
// Entry() takes an EVENT_RELEASE as the end of one hold, and whoever ends the
// last one frees the copy.
// It is linked with tcmalloc, like the core.
//
// Threads: Entry() from any producer thread; the consumer is a thread of its
// own between the constructor and the destructor. One pipeline at a time per
// process (Entry() reaches it through a process-wide pointer, as plug-ins
// reach the core).
#ifndef DVRCORE_BENCH_BASELINE_PIPELINE_H
#define DVRCORE_BENCH_BASELINE_PIPELINE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "dvrcore_plugin.h"

namespace dvrbench {

class BaselinePipeline {
 public:
  // `levels`: the minimum level per plug-in index, -1 for none.
  BaselinePipeline(std::vector<PluginWriteFn> subscribers, const std::array<int8_t, LOG_LEVEL_ARRAY_SIZE>& levels,
                   bool counted = false);
  BaselinePipeline(const BaselinePipeline&) = delete;
  BaselinePipeline& operator=(const BaselinePipeline&) = delete;
  // Delivers what is queued, then ends the consumer.
  ~BaselinePipeline();

  static int32_t Entry(_EventParmsIn* in, _EventParmsOut* out);

 private:
  void Accept(const _EventParmsIn& in, _EventParmsOut* out);
  void Consume();
  // Ends one hold of a counted payload copy; the last one frees it.
  static void Release(void* data);

  // In front of a counted payload copy (16 bytes, so the payload keeps malloc's alignment).
  struct alignas(16) Holders {
    std::atomic<int> count;
  };

  const std::vector<PluginWriteFn> subscribers_;
  const bool counted_;
  std::array<std::atomic<int8_t>, LOG_LEVEL_ARRAY_SIZE> levels_;  // read-only after construction
  std::mutex mutex_;
  std::condition_variable changed_;  // paired with mutex_
  std::deque<_EventParmsIn> queue_;  // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::thread consumer_;
};

}  // namespace dvrbench

#endif  // DVRCORE_BENCH_BASELINE_PIPELINE_H
