#include "bench/baseline_pipeline.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {
BaselinePipeline* g_pipeline = nullptr;  // set while a pipeline exists
}

BaselinePipeline::BaselinePipeline(std::vector<PluginWriteFn> subscribers,
                                   const std::array<int8_t, LOG_LEVEL_ARRAY_SIZE>& levels)
    : subscribers_(std::move(subscribers)) {
  for (std::size_t i = 0; i < levels.size(); ++i) levels_[i].store(levels[i]);
  g_pipeline = this;
  consumer_ = std::thread([this] { Consume(); });
}

BaselinePipeline::~BaselinePipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  consumer_.join();
  g_pipeline = nullptr;
}

int32_t BaselinePipeline::Entry(_EventParmsIn* in, _EventParmsOut* out) {
  g_pipeline->Accept(*in, out);
  return 0;
}

void BaselinePipeline::Accept(const _EventParmsIn& in, _EventParmsOut* out) {
  _EventParmsIn record = in;
  if ((record.eventClass & EVENT_CLASS_LOG) != 0) {
    const unsigned index = PLUGIN_INDEX(record.source);
    const int32_t configured = index < LOG_LEVEL_ARRAY_SIZE ? levels_[index].load() : -1;
    if (configured != -1 && static_cast<int32_t>(EventLevel(&record)) < configured) return;
  }
  if (record.data != nullptr && record.length > 0) {
    void* copy = std::malloc(static_cast<std::size_t>(record.length));
    if (copy == nullptr) {
      out->result = EVENT_RESULT_NO_MEMORY;
      return;
    }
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
    lock.unlock();
    for (PluginWriteFn subscriber : subscribers_) {
      _WriteParmsIn in;
      in.size = sizeof in;
      in.version = 1;
      in.reserved = 0;
      in.readFlag = 0;
      std::memset(in.padding0, 0, sizeof in.padding0);
      std::memcpy(&in.length, &record.length, kBody);
      _WriteParmsOut out{};
      out.size = sizeof out;
      out.version = 1;
      subscriber(&in, &out);
    }
    std::free(record.data);
    lock.lock();
  }
}

}  // namespace bench
