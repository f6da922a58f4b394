// CameraRecorder: the recording of one camera (one source ID): cuts its video
// records into segments and keeps writing through a disk that fills.
//
// A segment begins at a key frame: the camera's first, the first after the
// segment has run SegmentSeconds (by the stream's own timestamps), every
// DVR_VIDEO_FLAG_DISCONTINUITY frame, and any key frame whose format (codec,
// size, time base, parameters) differs from the segment's. Frames before the
// first key frame are skipped. Files are named <camera>-YYYYMMDD-HHMMSS.mp4 by
// the UTC wall-clock time at which they begin (-2, -3... when that name is
// taken), in the configured directory.
//
// When a write fails (a full disk, most often) the recorder says so once,
// keeps what the file holds up to its last whole fragment (or removes it if it
// holds none), and records nothing of the camera until a later key frame finds
// that a new segment can be written again, which it says once as well.
//
// Not thread-safe: mp4rec's writer thread owns every CameraRecorder.
#ifndef DVRCORE_PLUGINS_MP4REC_CAMERA_RECORDER_H
#define DVRCORE_PLUGINS_MP4REC_CAMERA_RECORDER_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dvrcore_video.h"
#include "mp4_segment.h"

namespace dvrplugins::mp4rec {

// Where log lines go: a level and a finished text.
using LogFn = std::function<void(int32_t level, const std::string& text)>;

class CameraRecorder {
 public:
  CameraRecorder(std::filesystem::path directory, int segmentSeconds, uint64_t source, LogFn log);
  CameraRecorder(const CameraRecorder&) = delete;
  CameraRecorder& operator=(const CameraRecorder&) = delete;
  // Finishes the open segment.
  ~CameraRecorder();

  // One record that DvrVideoHeaderOf accepted, `length` bytes in all.
  // `gap`: frames of this camera were lost before it (as DISCONTINUITY).
  void Record(const _DvrVideoHeader& header, int32_t length, bool gap);

 private:
  void StartSegment(const _DvrVideoHeader& header, StreamFormat format);
  void FinishSegment();
  void Failed(std::string path, const std::string& error);
  std::string FreePath(const std::string& camera) const;

  const std::filesystem::path directory_;
  const int segmentSeconds_;
  const uint64_t source_;
  const LogFn log_;
  std::unique_ptr<Mp4Segment> segment_;
  StreamFormat format_;     // the open segment's
  std::string camera_;      // its name, for log lines
  bool failing_ = false;    // the last write or start failed
  bool toldCodec_ = false;  // "not recorded" said for an unknown codec
};

}  // namespace dvrplugins::mp4rec

#endif  // DVRCORE_PLUGINS_MP4REC_CAMERA_RECORDER_H
