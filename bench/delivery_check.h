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
// Video rows: subscriber 0 is the recorder (it checks the frame header and
// the frame's last byte, as a writer handed the frame by pointer would),
// subscriber 1 the analytics plug-in (it also reads the picture, one byte in
// every 256, and checks each against the producer's fill).
//
// A retaining subscriber (Arm's `retainer`) keeps every buffer it is given
// (out.retained = 1) and gives each back `window` records later through the
// armed release entry, after checking that the buffer still holds the record
// it was given; at the batch's last record it gives back all it still holds.
//
// Threads: Arm, Wait and Verdict on the driver thread, between batches; the
// entry points on the one consumer thread (the core's main thread in the
// broadcast loop, or the baseline's consumer). The armed settings reach the
// consumer through the pipeline's own locks (the producers start after Arm).
// WaitForRoom on the producer thread of a windowed row.
#ifndef DVRCORE_BENCH_DELIVERY_CHECK_H
#define DVRCORE_BENCH_DELIVERY_CHECK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"

namespace dvrbench {

inline constexpr int kMaxProducers = 64;
inline constexpr int kMaxSubscribers = 128;

// Producer p (from 0) raises as plug-in index p + 1 (1..64); subscribers use 100 and up (100..227).
constexpr uint64_t ProducerId(int producer) { return static_cast<uint64_t>(producer + 1) << 16; }
constexpr uint64_t SubscriberId(int subscriber) { return static_cast<uint64_t>(subscriber + 100) << 16; }

// What the payload of each record holds.
enum class PayloadKind {
  kSequence,  // its first 8 bytes: the sequence number, also in params[0]
  kLogText,   // a log text "bench log %010u" (the sequence number), level kLogLevel
  kVideo,     // a video frame: a _DvrVideoHeader (pts = the sequence number, also in
              // params[0]), then kVideoFill bytes, the last one the sequence number's low byte
};
inline constexpr int32_t kLogLevel = 25;
inline constexpr const char* kLogFormat = "bench log %010u";
inline constexpr uint8_t kVideoFill = 0x5A;
inline constexpr int kAnalyticsStride = 256;

struct Retention {
  int retainer = -1;                        // the retaining subscriber's slot; -1: none
  PluginEventCallbackFn release = nullptr;  // where it gives buffers back
  uint32_t window = 0;                      // records it holds before giving the oldest back
};

class DeliveryCheck {
 public:
  // Before a batch: `producers` sources raise `perProducer` records each, of
  // `payloadBytes` (kSequence, kVideo) to `subscribers` subscribers.
  void Arm(int producers, int subscribers, uint64_t perProducer, PayloadKind kind, int32_t payloadBytes,
           const Retention& retention = {});
  // Waits until the last subscriber has seen the whole batch; false after `limit`.
  bool Wait(std::chrono::milliseconds limit);
  // "" when the batch passed, else what went wrong. After Wait.
  std::string Verdict() const;
  // Producer thread: when `window` of the first `raised` records are still
  // on their way to the last subscriber, waits until no more than half of
  // them are (so a full window costs one wake-up per half window, not one per
  // record).
  void WaitForRoom(uint32_t raised, uint32_t window);

  // The Write entry point of subscriber `slot`.
  static PluginWriteFn Entry(int slot);
  // Called by the entry points (consumer thread).
  void Deliver(int slot, const _WriteParmsIn& in, _WriteParmsOut& out);

 private:
  struct alignas(64) Subscriber {
    uint64_t next[kMaxProducers];  // next sequence number per producer
    uint64_t seen;
    uint64_t errors;
  };
  struct Held {
    void* data;
    uint64_t sequence;
  };
  uint64_t SequenceOf(int slot, const _WriteParmsIn& in) const;
  // The retainer gives back its `count` oldest buffers.
  void GiveBack(int slot, std::size_t count);

  Subscriber subscribers_[kMaxSubscribers]{};  // consumer thread while armed
  int producers_ = 0;
  int subscriberCount_ = 0;
  uint64_t total_ = 0;
  PayloadKind kind_ = PayloadKind::kSequence;
  int32_t payloadBytes_ = 0;
  Retention retention_;
  std::vector<Held> held_;              // consumer thread: a ring of the retainer's buffers
  std::size_t heldFirst_ = 0;           // consumer thread: the oldest held buffer's place in the ring
  std::size_t heldCount_ = 0;           // consumer thread
  uint64_t releaseErrors_ = 0;          // consumer thread: given-back buffers that no longer held their record
  std::atomic<uint32_t> completed_{0};  // records the last subscriber has seen
  // The count of completed_ at which a waiting producer is to be woken; ~0: none waits.
  std::atomic<uint32_t> wakeAt_{~0u};

  std::mutex doneMutex_;
  std::condition_variable doneChanged_;  // paired with doneMutex_
  bool done_ = false;                    // guarded by doneMutex_
};

// The process's one check, used by both sides of every event row.
DeliveryCheck& Check();

}  // namespace dvrbench

#endif  // DVRCORE_BENCH_DELIVERY_CHECK_H
