/*
 * Remembers between frames whether to drop until a key frame; the caller asks Admit, then Flags,
 * raises the frame, and hands the result to Answer, whose success case clears that state.
 */
#include "frame_gate.h"

#include "dvrcore_video.h"

namespace dvrplugins::rtspcam {

void FrameGate::StartConnection() {
  awaitingKey_ = true;
  gap_ = raised_ > 0;
}

bool FrameGate::Admit(bool key) {
  if (awaitingKey_ && !key) {
    Drop();
    return false;
  }
  return true;
}

uint32_t FrameGate::Flags(bool key) const {
  if (!key) return 0;
  return DVR_VIDEO_FLAG_KEY | (gap_ ? DVR_VIDEO_FLAG_DISCONTINUITY : 0u);
}

FrameGate::Change FrameGate::Answer(int32_t result) {
  if (result == EVENT_RESULT_OK) {
    ++raised_;
    awaitingKey_ = false;
    gap_ = false;
    if (!refusing_) return Change::kNone;
    refusing_ = false;
    return Change::kResumed;
  }
  Drop();
  awaitingKey_ = true;
  gap_ = raised_ > 0;
  // A stopping core refuses everything (1) and needs no explanation.
  if (refusing_ || result == EVENT_RESULT_REFUSED) return Change::kNone;
  refusing_ = true;
  // Overwrites the count Drop just raised, so the run includes this refused frame: one refusal and
  // five frames dropped after it give 6.
  droppedInRun_ = 1;
  return Change::kRefused;
}

void FrameGate::Drop() {
  ++dropped_;
  ++droppedInRun_;
}

}  // namespace dvrplugins::rtspcam
