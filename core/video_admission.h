// Video admission: which sources' video streams are admitted (the core's
// `streamAdmissions` under `admissionMutex`), and the per-record decision.
//
// A stream is admitted by a start record (streamStart 1) and carries at most
// 766 further records before it needs the next one; any refusal (too many
// records, or memory low) takes the admission away until the next start
// record. Only the event entry creates and removes entries.
//
// Any thread, holding admissionMutex (the lock that guards the table) around
// each call: only for the look-up and change of one entry, never together with
// another lock.
#ifndef DVRCORE_CORE_VIDEO_ADMISSION_H
#define DVRCORE_CORE_VIDEO_ADMISSION_H

#include <atomic>
#include <cstdint>
#include <map>

namespace dvr {

using StreamAdmissions = std::map<uint64_t, uint64_t>;  // source -> records since its last start record

// For one video record of `source`: 0 when it goes on, otherwise its refusal
// (EVENT_RESULT_NOT_ADMITTED, EVENT_RESULT_STREAM_LOST, EVENT_RESULT_THROTTLED).
int32_t AdmitVideoRecord(StreamAdmissions& admissions, uint64_t source, bool streamStart,
                         const std::atomic<bool>& throttled);

// Takes the admission of `source` away (a record it let through could not be copied).
void WithdrawAdmission(StreamAdmissions& admissions, uint64_t source);

}  // namespace dvr

#endif  // DVRCORE_CORE_VIDEO_ADMISSION_H
