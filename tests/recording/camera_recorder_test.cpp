// mp4rec's CameraRecorder in-process, fed records built from clips that the
// ffmpeg program encodes for the test: H.265 with its parameters taken from
// the key frames, frames before the first key frame skipped, a new segment at
// a discontinuity and at a change of picture size, and a camera name that
// tries to leave the recording directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "dvrcore_video.h"
#include "plugins/mp4rec/camera_recorder.h"
#include "tests/examples/run_program.h"
#include "tests/recording/video_probe.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

// One frame of a clip, as a camera would raise it.
struct ClipFrame {
  std::vector<uint8_t> record;  // header, parameters, access unit
  bool key = false;
};

// The parameter-set NAL units (H.264 SPS/PPS, H.265 VPS/SPS/PPS) of an
// Annex B access unit, with their start codes.
std::vector<uint8_t> ParameterSets(const uint8_t* data, size_t size, uint32_t codec) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i);
  }
  std::vector<uint8_t> sets;
  for (size_t n = 0; n < starts.size(); ++n) {
    const uint8_t byte = data[starts[n] + 3];
    const int type = codec == DVR_VIDEO_CODEC_H265 ? (byte >> 1) & 0x3F : byte & 0x1F;
    const bool parameter = codec == DVR_VIDEO_CODEC_H265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : size;
    if (parameter) {
      sets.insert(sets.end(), {0, 0, 1});
      sets.insert(sets.end(), data + starts[n] + 3, data + end);
    }
  }
  return sets;
}

class CameraRecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("camera-recorder-test-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "rec");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Encodes `seconds` of a test pattern with the ffmpeg program and reads it
  // back frame by frame into records; a key frame every 10 frames.
  std::vector<ClipFrame> Clip(uint32_t codec, int width, int height, int seconds) {
    const fs::path file = dir_ / "clip.raw";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const bool h265 = codec == DVR_VIDEO_CODEC_H265;
    // Kept packed by hand: the formatter would put one item on each line.
    // clang-format off
    const auto made = RunProgram(
        {DVRCORE_FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
         "-t", std::to_string(seconds), "-c:v", h265 ? "libx265" : "libx264", "-g", "10", "-bf", "0",
         h265 ? "-x265-params" : "-x264-params",
         h265 ? "keyint=10:min-keyint=10:scenecut=0:repeat-headers=1:log-level=error" : "keyint=10:scenecut=0",
         "-f", h265 ? "hevc" : "h264", file.string()},
        std::chrono::seconds(60));
    // clang-format on
    EXPECT_EQ(made.exitCode, 0) << made.err;

    std::vector<ClipFrame> frames;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) return frames;
    AVPacket* packet = av_packet_alloc();
    for (int64_t number = 0; av_read_frame(input, packet) >= 0; ++number) {
      ClipFrame frame;
      frame.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      const std::vector<uint8_t> parameters =
          frame.key ? ParameterSets(packet->data, static_cast<size_t>(packet->size), codec) : std::vector<uint8_t>{};
      _DvrVideoHeader header;
      DvrVideoInitHeader(&header, codec, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1, 25);
      DvrVideoSetCamera(&header, "door");
      header.pts = header.dts = number;
      header.flags = frame.key ? DVR_VIDEO_FLAG_KEY : 0;
      header.parameterBytes = static_cast<uint32_t>(parameters.size());
      frame.record.resize(sizeof header);
      std::memcpy(frame.record.data(), &header, sizeof header);
      frame.record.insert(frame.record.end(), parameters.begin(), parameters.end());
      frame.record.insert(frame.record.end(), packet->data, packet->data + packet->size);  // in-band sets stay
      frames.push_back(std::move(frame));
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return frames;
  }

  // Feeds frames [first, last) to the recorder; `flagged` gets DISCONTINUITY.
  static void Feed(dvrplugins::mp4rec::CameraRecorder& recorder, std::vector<ClipFrame>& frames, size_t first,
                   size_t last, size_t flagged = SIZE_MAX, const char* camera = nullptr) {
    for (size_t i = first; i < last; ++i) {
      auto* header = reinterpret_cast<_DvrVideoHeader*>(frames[i].record.data());
      if (i == flagged) header->flags |= DVR_VIDEO_FLAG_DISCONTINUITY;
      if (camera != nullptr) DvrVideoSetCamera(header, camera);
      const auto length = static_cast<int32_t>(frames[i].record.size());
      ASSERT_NE(DvrVideoHeaderOf(header, length), nullptr);
      recorder.Record(*header, length, false);
    }
  }

  dvrplugins::mp4rec::CameraRecorder Recorder() {
    return dvrplugins::mp4rec::CameraRecorder(
        dir_ / "rec", 60, 0x530001,
        [this](int32_t level, const std::string& text) { log_ += std::to_string(level) + " " + text + "\n"; });
  }

  fs::path dir_;
  std::string log_;
};

TEST_F(CameraRecorderTest, RecordsH265WithTheKeyFramesParameters) {
  auto frames = Clip(DVR_VIDEO_CODEC_H265, 320, 240, 2);
  ASSERT_EQ(frames.size(), 50u);
  {
    auto recorder = Recorder();
    Feed(recorder, frames, 0, frames.size());
  }  // finishes the segment
  const auto files = CameraSegments(dir_ / "rec", "door");
  ASSERT_EQ(files.size(), 1u) << log_;
  const VideoProbe probe = ProbeVideo(files[0]);
  ASSERT_TRUE(probe.opened) << probe.errors;
  EXPECT_EQ(probe.codec, "hevc");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_EQ(probe.frames, 50);
  EXPECT_NEAR(probe.duration, 2.0, 0.04);
  EXPECT_TRUE(TimestampsGrow(probe));
}

TEST_F(CameraRecorderTest, StartsAtAKeyFrameAndCutsAtADiscontinuityAndANewSize) {
  auto small = Clip(DVR_VIDEO_CODEC_H264, 320, 240, 2);
  auto large = Clip(DVR_VIDEO_CODEC_H264, 640, 480, 1);
  ASSERT_EQ(small.size(), 50u);
  ASSERT_EQ(large.size(), 25u);
  {
    auto recorder = Recorder();
    Feed(recorder, small, 5, 30);            // frames 5-9 come before any key frame
    Feed(recorder, small, 30, 50, 30);       // a gap before frame 30
    Feed(recorder, large, 0, large.size());  // and then a bigger picture
  }
  const auto files = CameraSegments(dir_ / "rec", "door");
  ASSERT_EQ(files.size(), 3u) << log_;
  const long expectedFrames[] = {20, 20, 25};
  const int expectedWidth[] = {320, 320, 640};
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const VideoProbe probe = ProbeVideo(files[i]);
    ASSERT_TRUE(probe.opened) << probe.errors;
    EXPECT_EQ(probe.frames, expectedFrames[i]);
    EXPECT_EQ(probe.width, expectedWidth[i]);
    EXPECT_TRUE(probe.firstIsKey);
    EXPECT_TRUE(TimestampsGrow(probe));
  }
}

TEST_F(CameraRecorderTest, ACameraNameStaysInsideTheDirectory) {
  auto frames = Clip(DVR_VIDEO_CODEC_H264, 320, 240, 1);
  {
    auto recorder = Recorder();
    Feed(recorder, frames, 0, frames.size(), SIZE_MAX, "../up/a b");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "rec")) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u) << log_;
  EXPECT_EQ(names[0].rfind("_._up_a_b-", 0), 0u) << names[0];
  EXPECT_FALSE(fs::exists(dir_ / "up"));
}

}  // namespace
}  // namespace dvrtest
