/*
 * Checks each record handed to a subscriber and tells the driver thread when a batch has arrived.
 * Every entry point is a plain function that knows its slot and forwards to Deliver on one shared
 * object, which decodes the sequence number and compares it with the one due from that source. The
 * last slot's calls drive completion: they wake a producer blocked in WaitForRoom and finally let
 * Wait return, after which Verdict reads the counters.
 */
#include "bench/delivery_check.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "dvrcore_video.h"

namespace dvrbench {

DeliveryCheck& Check() {
  static DeliveryCheck check;
  return check;
}

namespace {

template <int N>
int32_t SubscriberWrite(_WriteParmsIn* in, _WriteParmsOut* out) {
  Check().Deliver(N, *in, *out);
  return 0;
}

// Gives each slot from 0 to 127 a function address of its own, with the slot number fixed in the
// template argument.
template <std::size_t... N>
constexpr std::array<PluginWriteFn, kMaxSubscribers> MakeEntries(std::index_sequence<N...>) {
  return {&SubscriberWrite<N>...};
}
constexpr std::array<PluginWriteFn, kMaxSubscribers> kEntries =
    MakeEntries(std::make_index_sequence<kMaxSubscribers>());

// The sequence number of a log text, or ~0 when it is malformed.
uint64_t LogSequence(const _WriteParmsIn& in) {
  // "bench log " then ten digits and the terminating zero.
  const char* text = static_cast<const char*>(in.data);
  constexpr int kDigitsAt = 10;
  // The length, 10 + 10 + 1 = 21, is tested first, so the reads of text that follow stay inside
  // the record.
  if (in.length != kDigitsAt + 10 + 1 || text[in.length - 1] != '\0' ||
      std::strncmp(text, kLogFormat, kDigitsAt) != 0 ||
      in.params[EVENT_PARAMS_LEVEL] != static_cast<uint64_t>(kLogLevel)) {
    return ~0ULL;
  }
  uint64_t sequence = 0;
  for (int i = kDigitsAt; i < kDigitsAt + 10; ++i) {
    if (text[i] < '0' || text[i] > '9') return ~0ULL;
    sequence = sequence * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return sequence;
}

// The frame number of a video record, or ~0 when it is malformed. The
// analytics subscriber also reads the picture.
uint64_t VideoSequence(const _WriteParmsIn& in, bool analytics) {
  const _DvrVideoHeader* header = DvrVideoHeaderOf(in.data, in.length);
  if (header == nullptr || header->pts < 0 || static_cast<uint64_t>(header->pts) != in.params[0]) return ~0ULL;
  const uint8_t* picture = DvrVideoAccessUnit(header);
  const uint32_t bytes = DvrVideoAccessUnitBytes(header, in.length);
  if (bytes == 0 || picture[bytes - 1] != static_cast<uint8_t>(header->pts)) return ~0ULL;
  if (analytics) {
    unsigned mismatches = 0;
    // The bound leaves out the last byte, which holds the sequence number's low byte: with 513
    // bytes the loop reads offsets 0 and 256 but not 512.
    for (uint32_t at = 0; at + 1 < bytes; at += kAnalyticsStride) mismatches += picture[at] != kVideoFill;
    if (mismatches != 0) return ~0ULL;
  }
  return static_cast<uint64_t>(header->pts);
}

}  // namespace

PluginWriteFn DeliveryCheck::Entry(int slot) { return kEntries[static_cast<std::size_t>(slot)]; }

void DeliveryCheck::Arm(int producers, int subscribers, uint64_t perProducer, PayloadKind kind, int32_t payloadBytes,
                        const Retention& retention) {
  for (Subscriber& subscriber : subscribers_) subscriber = Subscriber{};
  producers_ = producers;
  subscriberCount_ = subscribers;
  total_ = perProducer * static_cast<uint64_t>(producers);
  kind_ = kind;
  payloadBytes_ = payloadBytes;
  retention_ = retention;
  // With a retainer the window must be at least 1, since ring positions are taken modulo its size.
  held_.assign(retention.retainer >= 0 ? retention.window : 0, Held{});
  heldFirst_ = heldCount_ = 0;
  releaseErrors_ = 0;
  completed_.store(0);
  wakeAt_.store(~0u);
  std::lock_guard<std::mutex> lock(doneMutex_);
  done_ = false;
}

uint64_t DeliveryCheck::SequenceOf(int slot, const _WriteParmsIn& in) const {
  if (in.data == nullptr) return ~0ULL;
  switch (kind_) {
    case PayloadKind::kSequence: {
      uint64_t sequence;
      if (in.length != payloadBytes_) return ~0ULL;
      std::memcpy(&sequence, in.data, sizeof sequence);
      return sequence == in.params[0] ? sequence : ~0ULL;
    }
    case PayloadKind::kLogText:
      return LogSequence(in);
    case PayloadKind::kVideo:
      return in.length == payloadBytes_ ? VideoSequence(in, slot == 1) : ~0ULL;
  }
  return ~0ULL;
}

// Expects count to be at most heldCount_. The buffer is compared before the release call, because
// it is no longer the retainer's afterwards.
void DeliveryCheck::GiveBack(int slot, std::size_t count) {
  for (; count > 0; --count) {
    const Held held = held_[heldFirst_];
    heldFirst_ = (heldFirst_ + 1) % held_.size();
    --heldCount_;
    uint64_t still;
    std::memcpy(&still, held.data, sizeof still);
    if (still != held.sequence) ++releaseErrors_;
    ReleaseDeliveredBuffer(retention_.release, SubscriberId(slot), held.data);
  }
}

void DeliveryCheck::Deliver(int slot, const _WriteParmsIn& in, _WriteParmsOut& out) {
  Subscriber& subscriber = subscribers_[slot];
  ++subscriber.seen;
  const unsigned index = PLUGIN_INDEX(in.source);
  const int producer = static_cast<int>(index) - 1;
  const uint64_t sequence = SequenceOf(slot, in);
  // The range test guards the index into next. The expected number advances even on a mismatch:
  // after 0 and 1, the arrival of 3 and 4 counts two errors, as 2 and then 3 were due.
  if (in.source != ProducerId(producer) || producer < 0 || producer >= producers_) {
    ++subscriber.errors;
  } else if (sequence != subscriber.next[producer]++) {
    ++subscriber.errors;
  }
  const bool last = slot == subscriberCount_ - 1;
  if (slot == retention_.retainer && in.data != nullptr) {
    if (heldCount_ == held_.size()) GiveBack(slot, 1);
    held_[(heldFirst_ + heldCount_) % held_.size()] = {in.data, sequence};
    ++heldCount_;
    out.retained = 1;
    // The retainer must be the last slot for this final give-back to run. It precedes the done
    // signal, so Verdict finds heldCount_ at zero.
    if (last && subscriber.seen == total_) GiveBack(slot, heldCount_);
  }
  if (!last) return;
  // Sequentially consistent with the producer's store of wakeAt_ and load of
  // completed_: either it sees this count, or this sees its wakeAt_.
  const uint32_t completed = completed_.fetch_add(1) + 1;
  if (completed >= wakeAt_.load()) {
    wakeAt_.store(~0u);
    completed_.notify_one();
  }
  if (subscriber.seen == total_) {
    {
      // The lock also publishes the plain counters to the driver, which reads them in Verdict once
      // Wait has seen done_.
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_ = true;
    }
    doneChanged_.notify_one();
  }
}

void DeliveryCheck::WaitForRoom(uint32_t raised, uint32_t window) {
  // With 200 raised, 72 completed and a window of 128, the window is full; the target becomes 200
  // - 64 = 136, leaving at most 64 in flight.
  if (raised - completed_.load() < window) return;
  const uint32_t target = raised - window / 2;
  for (;;) {
    wakeAt_.store(target);
    // Must be read after wakeAt_ is stored, or the consumer could pass the target without
    // notifying. If the count moves before the wait begins, wait returns at once and the loop
    // tries again.
    const uint32_t completed = completed_.load();
    if (completed >= target) break;
    completed_.wait(completed);
  }
  wakeAt_.store(~0u);
}

bool DeliveryCheck::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(doneMutex_);
  return doneChanged_.wait_for(lock, limit, [this] { return done_; });
}

std::string DeliveryCheck::Verdict() const {
  char text[160];
  for (int slot = 0; slot < subscriberCount_; ++slot) {
    const Subscriber& subscriber = subscribers_[slot];
    // Only the first failing slot is reported; later ones are not examined.
    if (subscriber.seen != total_ || subscriber.errors != 0) {
      std::snprintf(text, sizeof text, "subscriber %d saw %llu of %llu records, %llu out of order or damaged", slot,
                    static_cast<unsigned long long>(subscriber.seen), static_cast<unsigned long long>(total_),
                    static_cast<unsigned long long>(subscriber.errors));
      return text;
    }
  }
  if (heldCount_ != 0 || releaseErrors_ != 0) {
    std::snprintf(text, sizeof text, "the retainer still holds %zu buffers; %llu changed while held", heldCount_,
                  static_cast<unsigned long long>(releaseErrors_));
    return text;
  }
  return "";
}

}  // namespace dvrbench
