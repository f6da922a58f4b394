// VideoAdmission: which sources' video streams are admitted (the core's
// `streamAdmissions`), and the per-record decision.
//
// A stream is admitted by a start record (streamStart 1) and carries at most
// 766 further records before it needs the next one; any refusal (too many
// records, or memory low) takes the admission away until the next start
// record. Only the event entry creates and removes entries.
//
// Threads: any thread. The table is guarded by the object's own mutex (the
// core's admission lock) for the look-up and change of one entry; it is a leaf
// lock, never held while another lock is taken.
#ifndef DVRCORE_CORE_VIDEO_ADMISSION_H
#define DVRCORE_CORE_VIDEO_ADMISSION_H

#include <atomic>
#include <cstdint>
#include <map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace dvr {

class VideoAdmission {
 public:
  VideoAdmission() = default;
  VideoAdmission(const VideoAdmission&) = delete;
  VideoAdmission& operator=(const VideoAdmission&) = delete;

  // For one video record of `source`: 0 when it goes on, otherwise its refusal
  // (EVENT_RESULT_NOT_ADMITTED, EVENT_RESULT_STREAM_LOST, EVENT_RESULT_THROTTLED).
  // `throttled` is the monitor's verdict, read under the lock.
  int32_t Admit(uint64_t source, bool streamStart, const std::atomic<bool>& throttled) EXCLUDES(mutex_);

  // Takes the admission of `source` away (a record it let through could not be copied).
  void Withdraw(uint64_t source) EXCLUDES(mutex_);

  // True when no stream is admitted.
  bool Empty() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::map<uint64_t, uint64_t> admissions_ GUARDED_BY(mutex_);  // source -> records since its last start record
};

}  // namespace dvr

#endif  // DVRCORE_CORE_VIDEO_ADMISSION_H
