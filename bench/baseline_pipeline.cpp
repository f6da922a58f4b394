/*
 * Carries event records from producer threads to subscriber functions through one locked queue and
 * one consumer thread. Entry either ends a hold on a payload or passes the record to Accept, which
 * filters it, copies its payload and queues it; Consume then delivers it to the subscribers in
 * turn. A payload copy belongs to the queue, then to the consumer, and in counted mode also to
 * subscribers that retain it.
 */
#include "bench/baseline_pipeline.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dvrbench {

namespace {
BaselinePipeline* g_pipeline = nullptr;  // set while a pipeline exists
}

BaselinePipeline::BaselinePipeline(std::vector<PluginWriteFn> subscribers,
                                   const std::array<int8_t, LOG_LEVEL_ARRAY_SIZE>& levels, bool counted)
    : subscribers_(std::move(subscribers)), counted_(counted) {
  for (std::size_t i = 0; i < levels.size(); ++i) levels_[i].store(levels[i]);
  g_pipeline = this;
  // Started last, because Consume reads the members set up above and a subscriber it calls may
  // re-enter Entry through g_pipeline.
  consumer_ = std::thread([this] { Consume(); });
}

BaselinePipeline::~BaselinePipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  // Consume tests stopping_ only on an empty queue, so this join waits for the backlog; g_pipeline
  // stays set until then.
  consumer_.join();
  g_pipeline = nullptr;
}

int32_t BaselinePipeline::Entry(_EventParmsIn* in, _EventParmsOut* out) {
  if (in->eventClass == EVENT_RELEASE) {
    Release(in->data);
    out->result = EVENT_RESULT_OK;
    return 0;
  }
  g_pipeline->Accept(*in, out);
  return 0;
}

void BaselinePipeline::Release(void* data) {
  Holders* holders = static_cast<Holders*>(data) - 1;
  // Acquire-release order makes the other holders' accesses to the payload happen before the free.
  if (holders->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    holders->~Holders();
    std::free(holders);
  }
}

void BaselinePipeline::Accept(const _EventParmsIn& in, _EventParmsOut* out) {
  _EventParmsIn record = in;
  if ((record.eventClass & EVENT_CLASS_LOG) != 0) {
    const unsigned index = PLUGIN_INDEX(record.source);
    const int32_t configured = index < LOG_LEVEL_ARRAY_SIZE ? levels_[index].load() : -1;
    // With level 3 configured, a level 2 log is dropped here and out->result stays as the caller
    // set it; an index outside the table counts as -1 and passes.
    if (configured != -1 && static_cast<int32_t>(EventLevel(&record)) < configured) return;
  }
  if (record.data != nullptr && record.length > 0) {
    // A counted 100-byte payload takes 116 bytes, with the count at the block's start and the data
    // 16 bytes in, where Release steps back from.
    const std::size_t front = counted_ ? sizeof(Holders) : 0;
    void* block = std::malloc(front + static_cast<std::size_t>(record.length));
    if (block == nullptr) {
      out->result = EVENT_RESULT_NO_MEMORY;
      return;
    }
    void* copy = static_cast<char*>(block) + front;
    if (counted_) new (block) Holders{{1}};
    std::memcpy(copy, record.data, static_cast<std::size_t>(record.length));
    record.data = copy;
  } else {
    record.data = nullptr;
    record.length = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(record);
  }
  changed_.notify_one();
  out->result = EVENT_RESULT_OK;
}

void BaselinePipeline::Consume() {
  constexpr std::size_t kBody = sizeof(_EventParmsIn) - offsetof(_EventParmsIn, length);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      changed_.wait(lock);
      continue;
    }
    const _EventParmsIn record = queue_.front();
    queue_.pop_front();
    // Subscribers run unlocked, so producers can append meanwhile and a subscriber may itself call
    // Entry.
    lock.unlock();
    for (PluginWriteFn subscriber : subscribers_) {
      _WriteParmsIn in;
      in.size = sizeof in;
      in.version = 1;
      in.reserved = 0;
      in.readFlag = 0;
      std::memset(in.padding0, 0, sizeof in.padding0);
      // Copies everything from length to the record's end in one block, which relies on both
      // structures sharing that tail layout.
      std::memcpy(&in.length, &record.length, kBody);
      _WriteParmsOut out{};
      out.size = sizeof out;
      out.version = 1;
      // A counted copy is held for the call too: the subscriber may give back
      // a buffer it retains before it returns.
      const bool held = counted_ && record.data != nullptr;
      if (held) (static_cast<Holders*>(record.data) - 1)->count.fetch_add(1, std::memory_order_relaxed);
      subscriber(&in, &out);
      // With two subscribers of which one retains, the count ends the loop at 2, and the
      // consumer's own release below leaves 1 for the retainer.
      if (held && out.retained == 0) Release(record.data);
    }
    if (!counted_) {
      std::free(record.data);
    } else if (record.data != nullptr) {
      Release(record.data);
    }
    lock.lock();
  }
}

}  // namespace dvrbench
