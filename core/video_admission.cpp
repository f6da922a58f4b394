#include "core/video_admission.h"

#include "dvrcore_plugin.h"

namespace dvr {

namespace {
// Records a stream may carry after its start record before it loses admission.
constexpr uint64_t kMaxRecordsAfterStart = 766;
}  // namespace

int32_t VideoAdmission::Admit(uint64_t source, bool streamStart, const std::atomic<bool>& throttled) {
  MutexLock lock(mutex_);
  auto entry = admissions_.find(source);
  if (streamStart) {
    // A start record (re)admits the stream whatever came before.
    if (entry == admissions_.end()) {
      entry = admissions_.emplace(source, 0).first;
    } else {
      entry->second = 0;
    }
  } else if (entry != admissions_.end()) {
    if (entry->second >= kMaxRecordsAfterStart) {
      admissions_.erase(entry);
      return EVENT_RESULT_STREAM_LOST;
    }
    ++entry->second;
  } else {
    return EVENT_RESULT_NOT_ADMITTED;
  }
  if (throttled.load()) {
    admissions_.erase(entry);
    return EVENT_RESULT_THROTTLED;
  }
  return EVENT_RESULT_OK;
}

void VideoAdmission::Withdraw(uint64_t source) {
  MutexLock lock(mutex_);
  admissions_.erase(source);
}

bool VideoAdmission::Empty() const {
  MutexLock lock(mutex_);
  return admissions_.empty();
}

}  // namespace dvr
