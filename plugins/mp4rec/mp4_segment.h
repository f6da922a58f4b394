// Mp4Segment: one fragmented MP4 file of one camera, written through
// libavformat. The moov box comes first and empty, and every key frame begins
// a fragment (moof + mdat) that is flushed to the file as soon as the next key
// frame arrives, so a process killed at any moment leaves a file that plays up
// to its last whole fragment.
//
// Timestamps are taken in the stream's own time base and moved so that the
// segment starts at 0; decoding times that do not grow are nudged forward,
// since the muxer refuses them. Each frame is held until the next one arrives,
// which gives it its exact duration (the last one gets its predecessor's).
//
// Not thread-safe: one owner (mp4rec's writer thread).
#ifndef DVRCORE_PLUGINS_MP4REC_MP4_SEGMENT_H
#define DVRCORE_PLUGINS_MP4REC_MP4_SEGMENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace dvrplugins::mp4rec {

// What a segment holds: one video stream. Segments are cut where it changes.
struct StreamFormat {
  uint32_t codec = 0;  // DVR_VIDEO_CODEC_H264 or DVR_VIDEO_CODEC_H265
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t timeBaseNum = 1;
  int32_t timeBaseDen = 1;
  std::vector<uint8_t> parameters;  // Annex B: SPS/PPS (and VPS)

  bool operator==(const StreamFormat&) const = default;
};

class Mp4Segment {
 public:
  // Creates the file at `path` and writes its header; on failure returns null
  // with `error` set, and leaves no file behind.
  static std::unique_ptr<Mp4Segment> Create(const std::string& path, const StreamFormat& format, std::string* error);
  Mp4Segment(const Mp4Segment&) = delete;
  Mp4Segment& operator=(const Mp4Segment&) = delete;
  // Closes the file as it stands (no trailer) unless Finish or Abandon did.
  ~Mp4Segment();

  // Adds one access unit (Annex B); pts and dts in the format's time base,
  // DVR_VIDEO_NO_TIMESTAMP where unknown. False with `error` set when the
  // file cannot be written (the segment is then only good for the destructor).
  bool Write(const uint8_t* data, size_t bytes, int64_t pts, int64_t dts, bool key, std::string* error);
  // Writes the held frame and the trailer, and closes the file.
  bool Finish(std::string* error);
  // After a failed write: closes the file without its trailer, cut back to
  // its last whole fragment, so that what stays plays to its end.
  void Abandon();

  const std::string& Path() const { return path_; }
  // Whether a whole fragment has reached the file: a segment without one
  // holds nothing playable.
  bool HasFragment() const { return fragments_ > 0; }
  // The first frame's decoding time, in the format's time base.
  int64_t StartTime() const { return start_; }

 private:
  Mp4Segment(std::string path, const StreamFormat& format);
  bool WriteHeld(int64_t duration, std::string* error);
  bool Check(int result, std::string* error);

  const std::string path_;
  const StreamFormat format_;
  AVFormatContext* context_ = nullptr;
  AVPacket* held_ = nullptr;  // the last frame, written when its successor comes
  bool holding_ = false;
  int64_t start_ = 0;      // first dts, format time base
  int64_t lastDts_ = 0;    // format time base, segment-relative
  int64_t lastDelta_ = 0;  // between the last two frames
  bool haveFrame_ = false;
  bool heldKey_ = false;
  int writtenKeys_ = 0;
  int fragments_ = 0;       // whole fragments flushed to the file
  int64_t wholeBytes_ = 0;  // the file's size after the last whole fragment (or the header)
};

}  // namespace dvrplugins::mp4rec

#endif  // DVRCORE_PLUGINS_MP4REC_MP4_SEGMENT_H
