// ProbeVideo: what ffprobe (FFmpeg's own reader, as a player would open the
// file) finds in a recording's first video stream; and the recordings of one
// camera in a directory, oldest first. Test threads only.
#ifndef DVRCORE_TESTS_RECORDING_VIDEO_PROBE_H
#define DVRCORE_TESTS_RECORDING_VIDEO_PROBE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dvrtest {

struct VideoProbe {
  bool opened = false;  // ffprobe exited 0 and found a video stream
  std::string errors;   // what it said on stderr
  std::string codec;    // e.g. "h264"
  int width = 0;
  int height = 0;
  long frames = -1;               // frames decoded
  double duration = 0;            // seconds (the container's)
  std::vector<int64_t> pts, dts;  // per packet, in the stream's time base
  bool firstIsKey = false;        // the first packet is a key frame
};

VideoProbe ProbeVideo(const std::filesystem::path& file);

// Whether both pts and dts grow strictly from packet to packet.
bool TimestampsGrow(const VideoProbe& probe);

// The files <camera>-YYYYMMDD-HHMMSS[-N].mp4 in directory, in the order they
// were begun (by time stamp, then N).
std::vector<std::filesystem::path> CameraSegments(const std::filesystem::path& directory, const std::string& camera);

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_RECORDING_VIDEO_PROBE_H
