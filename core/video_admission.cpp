#include "core/video_admission.h"

#include "dvrcore_plugin.h"

namespace dvr {

namespace {
// Records a stream may carry after its start record before it loses admission.
constexpr uint64_t kMaxRecordsAfterStart = 766;
}  // namespace

int32_t AdmitVideoRecord(StreamAdmissions& admissions, uint64_t source, bool streamStart,
                         const std::atomic<bool>& throttled) {
  auto entry = admissions.find(source);
  if (streamStart) {
    // A start record (re)admits the stream whatever came before.
    if (entry == admissions.end()) {
      entry = admissions.emplace(source, 0).first;
    } else {
      entry->second = 0;
    }
  } else if (entry != admissions.end()) {
    if (entry->second >= kMaxRecordsAfterStart) {
      admissions.erase(entry);
      return EVENT_RESULT_STREAM_LOST;
    }
    ++entry->second;
  } else {
    return EVENT_RESULT_NOT_ADMITTED;
  }
  if (throttled.load()) {
    admissions.erase(entry);
    return EVENT_RESULT_THROTTLED;
  }
  return EVENT_RESULT_OK;
}

void WithdrawAdmission(StreamAdmissions& admissions, uint64_t source) {
  admissions.erase(source);
}

}  // namespace dvr
