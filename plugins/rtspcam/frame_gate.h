// FrameGate: which of a camera's frames are raised, and with which flags,
// given the core's answers. The core admits a video stream only from a
// stream-start record, and every key frame is one; so after any refusal
// (3 not admitted, 4 too long since a start record, 5 memory is low, -1 no
// memory for the copy, 1 stopping) the camera drops frames until the next
// key frame, and that key frame is flagged as the first after a gap. A new
// connection starts the same way: frames before its first key frame are
// dropped, and its first key frame is flagged when an earlier frame was
// raised.
//
// Owned and used by one camera thread; no locking.
#ifndef DVRCORE_PLUGINS_RTSPCAM_FRAME_GATE_H
#define DVRCORE_PLUGINS_RTSPCAM_FRAME_GATE_H

#include <cstdint>

namespace dvrplugins::rtspcam {

class FrameGate {
 public:
  // What an answer changed, for the camera's log: the start of a run of
  // refusals, or the first frame taken after one.
  enum class Change { kNone, kRefused, kResumed };

  // A new connection to the camera.
  void StartConnection();
  // Whether the next frame is to be raised; a frame that is not is counted as dropped.
  bool Admit(bool key);
  // The DVR_VIDEO_FLAG_* bits of a frame that Admit let through.
  uint32_t Flags(bool key) const;
  // The core's result for that frame.
  Change Answer(int32_t result);

  uint64_t Raised() const { return raised_; }
  uint64_t Dropped() const { return dropped_; }
  // Frames dropped since the last kRefused (meaningful at kResumed).
  uint64_t DroppedInRun() const { return droppedInRun_; }

 private:
  void Drop();

  bool awaitingKey_ = true;  // drop until a key frame
  bool gap_ = false;         // the next key frame follows a gap
  bool refusing_ = false;    // in a run of refusals that Answer reported
  uint64_t raised_ = 0;
  uint64_t dropped_ = 0;
  uint64_t droppedInRun_ = 0;
};

}  // namespace dvrplugins::rtspcam

#endif  // DVRCORE_PLUGINS_RTSPCAM_FRAME_GATE_H
