// Matching events against plug-in subscription masks: pure functions, any thread.
#ifndef DVRCORE_EVENT_BUS_EVENT_MATCH_H
#define DVRCORE_EVENT_BUS_EVENT_MATCH_H

#include <cstdint>

#include "dvrcore_plugin.h"

namespace dvr {

// The class bits, in the order of the nine subscription masks.
inline constexpr uint64_t kClassBits[EVENT_CLASS_BIT_COUNT] = {EVENT_CLASS_1,   EVENT_CLASS_2,  EVENT_CLASS_4,
                                                               EVENT_CLASS_8,   EVENT_CLASS_10, EVENT_CLASS_20,
                                                               EVENT_CLASS_LOG, EVENT_CLASS_80, EVENT_CLASS_400};
inline constexpr uint64_t kAllClassBits = 0x4FFULL;

// Broadcast delivery: bits 0-23 stay, bits 24-62 move up one place, bit 24 is 0.
constexpr uint64_t DeliveryKey(uint64_t type) { return (type & 0xFFFFFFULL) | ((type << 1) & 0xFFFFFFFFFE000000ULL); }

// Requests: bits 0-23 stay, bits 24-63 move down one place (bit 24 lands on 23).
constexpr uint64_t RequestKey(uint64_t type) { return (type & 0xFFFFFFULL) | ((type >> 1) & 0x7FFFFFFFFF800000ULL); }

// Matching one record against many plug-ins' masks: the record's class bits
// are looked up once, and each plug-in costs only the masks of those bits.
class RecordMatcher {
 public:
  constexpr RecordMatcher(uint64_t eventClass, uint64_t key) : key_(key) {
    for (int i = 0; i < EVENT_CLASS_BIT_COUNT; ++i) {
      if ((eventClass & kClassBits[i]) != 0) masks_[count_++] = i;
    }
  }
  constexpr bool Matches(const uint64_t (&subscriptions)[EVENT_CLASS_BIT_COUNT]) const {
    for (int i = 0; i < count_; ++i) {
      if ((key_ & subscriptions[masks_[i]]) == key_) return true;
    }
    return false;
  }

 private:
  uint64_t key_;
  int masks_[EVENT_CLASS_BIT_COUNT] = {};  // the masks of the record's class bits
  int count_ = 0;
};

// True when, for a class bit set in eventClass, the key lies inside that bit's mask.
constexpr bool Matches(uint64_t eventClass, uint64_t key, const uint64_t (&subscriptions)[EVENT_CLASS_BIT_COUNT]) {
  return RecordMatcher(eventClass, key).Matches(subscriptions);
}

// A video record is subject to stream admission and memory throttling.
constexpr bool IsVideoRecord(uint64_t eventClass, uint64_t eventType) {
  return (eventClass & EVENT_CLASS_1) != 0 && (eventType & EVENT_TYPE_STREAM) != 0;
}

}  // namespace dvr

#endif  // DVRCORE_EVENT_BUS_EVENT_MATCH_H
