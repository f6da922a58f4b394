#include "bench/delivery_check.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bench {

DeliveryCheck& Check() {
  static DeliveryCheck check;
  return check;
}

namespace {

template <int N>
int32_t SubscriberWrite(_WriteParmsIn* in, _WriteParmsOut*) {
  Check().Deliver(N, *in);
  return 0;
}

template <std::size_t... N>
constexpr std::array<PluginWriteFn, kMaxSubscribers> MakeEntries(std::index_sequence<N...>) {
  return {&SubscriberWrite<N>...};
}
constexpr std::array<PluginWriteFn, kMaxSubscribers> kEntries = MakeEntries(std::make_index_sequence<kMaxSubscribers>());

// The sequence number a record carries, or ~0 when its payload is malformed.
uint64_t SequenceOf(const _WriteParmsIn& in, PayloadKind kind, int32_t payloadBytes) {
  if (in.data == nullptr) return ~0ULL;
  if (kind == PayloadKind::kSequence) {
    uint64_t sequence;
    if (in.length != payloadBytes) return ~0ULL;
    std::memcpy(&sequence, in.data, sizeof sequence);
    return sequence == in.params[0] ? sequence : ~0ULL;
  }
  // "bench log " then ten digits and the terminating zero.
  const char* text = static_cast<const char*>(in.data);
  constexpr int kDigitsAt = 10;
  if (in.length != kDigitsAt + 10 + 1 || text[in.length - 1] != '\0' || std::strncmp(text, kLogFormat, kDigitsAt) != 0 ||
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

}  // namespace

PluginWriteFn DeliveryCheck::Entry(int slot) { return kEntries[static_cast<std::size_t>(slot)]; }

void DeliveryCheck::Arm(int producers, int subscribers, uint64_t perProducer, PayloadKind kind,
                        int32_t payloadBytes) {
  for (Subscriber& subscriber : subscribers_) subscriber = Subscriber{};
  producers_ = producers;
  subscriberCount_ = subscribers;
  total_ = perProducer * static_cast<uint64_t>(producers);
  kind_ = kind;
  payloadBytes_ = payloadBytes;
  std::lock_guard<std::mutex> lock(doneMutex_);
  done_ = false;
}

void DeliveryCheck::Deliver(int slot, const _WriteParmsIn& in) {
  Subscriber& subscriber = subscribers_[slot];
  ++subscriber.seen;
  const unsigned index = PLUGIN_INDEX(in.source);
  const int producer = static_cast<int>(index) - 1;
  if (in.source != ProducerId(producer) || producer < 0 || producer >= producers_) {
    ++subscriber.errors;
  } else if (SequenceOf(in, kind_, payloadBytes_) != subscriber.next[producer]++) {
    ++subscriber.errors;
  }
  if (slot == subscriberCount_ - 1 && subscriber.seen == total_) {
    {
      std::lock_guard<std::mutex> lock(doneMutex_);
      done_ = true;
    }
    doneChanged_.notify_one();
  }
}

bool DeliveryCheck::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(doneMutex_);
  return doneChanged_.wait_for(lock, limit, [this] { return done_; });
}

std::string DeliveryCheck::Verdict() const {
  char text[160];
  for (int slot = 0; slot < subscriberCount_; ++slot) {
    const Subscriber& subscriber = subscribers_[slot];
    if (subscriber.seen != total_ || subscriber.errors != 0) {
      std::snprintf(text, sizeof text, "subscriber %d saw %llu of %llu records, %llu out of order or damaged", slot,
                    static_cast<unsigned long long>(subscriber.seen), static_cast<unsigned long long>(total_),
                    static_cast<unsigned long long>(subscriber.errors));
      return text;
    }
  }
  return "";
}

}  // namespace bench
