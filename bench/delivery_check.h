// DeliveryCheck: the subscribers of the event-pipeline rows and what they
// verify. The same plain Write entry points serve the core's broadcast loop
// and the baseline's consumer, so both sides deliver to identical code.
//
// Every subscriber checks each record it gets: the source is one of the armed
// producers, the records of each source arrive in order with no gap (sequence
// numbers from 0), and the payload carries the expected bytes. The last
// subscriber also counts; when the armed total has reached it, the batch is
// complete and Wait() returns. A batch passes when every subscriber has seen
// exactly the armed total and nothing was out of place.
//
// Threads: Arm, Wait and Verdict on the driver thread, between batches; the
// entry points on the one consumer thread (the core's main thread in the
// broadcast loop, or the baseline's consumer). The armed settings reach the
// consumer through the pipeline's own locks (the producers start after Arm).
#ifndef DVRCORE_BENCH_DELIVERY_CHECK_H
#define DVRCORE_BENCH_DELIVERY_CHECK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "dvrcore_plugin.h"

namespace bench {

inline constexpr int kMaxProducers = 8;
inline constexpr int kMaxSubscribers = 8;

// Producer p (from 0) raises as plug-in index p + 1; subscribers use 16 and up.
constexpr uint64_t ProducerId(int producer) { return static_cast<uint64_t>(producer + 1) << 16; }
constexpr uint64_t SubscriberId(int subscriber) { return static_cast<uint64_t>(subscriber + 16) << 16; }

// What the payload of each record holds.
enum class PayloadKind {
  kSequence,  // its first 8 bytes: the sequence number, also in params[0]
  kLogText,   // a log text "bench log %010u" (the sequence number), level kLogLevel
};
inline constexpr int32_t kLogLevel = 25;
inline constexpr const char* kLogFormat = "bench log %010u";

class DeliveryCheck {
 public:
  // Before a batch: `producers` sources raise `perProducer` records each, of
  // `payloadBytes` (kSequence) to `subscribers` subscribers.
  void Arm(int producers, int subscribers, uint64_t perProducer, PayloadKind kind, int32_t payloadBytes);
  // Waits until the last subscriber has seen the whole batch; false after `limit`.
  bool Wait(std::chrono::milliseconds limit);
  // "" when the batch passed, else what went wrong. After Wait.
  std::string Verdict() const;

  // The Write entry point of subscriber `slot`.
  static PluginWriteFn Entry(int slot);
  // Called by the entry points (consumer thread).
  void Deliver(int slot, const _WriteParmsIn& in);

 private:
  struct alignas(64) Subscriber {
    uint64_t next[kMaxProducers];  // next sequence number per producer
    uint64_t seen;
    uint64_t errors;
  };
  Subscriber subscribers_[kMaxSubscribers]{};  // consumer thread while armed
  int producers_ = 0;
  int subscriberCount_ = 0;
  uint64_t total_ = 0;
  PayloadKind kind_ = PayloadKind::kSequence;
  int32_t payloadBytes_ = 0;

  std::mutex doneMutex_;
  std::condition_variable doneChanged_;  // paired with doneMutex_
  bool done_ = false;                    // guarded by doneMutex_
};

// The process's one check, used by both sides of every event row.
DeliveryCheck& Check();

}  // namespace bench

#endif  // DVRCORE_BENCH_DELIVERY_CHECK_H
