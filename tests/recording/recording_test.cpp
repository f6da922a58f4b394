// democam -> the real core -> mp4rec, and the files checked with ffprobe:
// what a player would find (codec, size, frames, duration, timestamps), the
// segment cut at the first key frame after the configured length, files that
// survive a SIGKILL of the core, a disk that fills and frees up again, and the
// demo's own configuration.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/recording/video_probe.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

// The camera: 50 frames per second, a key frame every 15. With 1-second
// segments the cut comes at the first key frame at or after frame 50 of the
// segment, frame 60: every finished segment holds 60 frames, 1.2 s.
constexpr int kFramesPerSecond = 50;
constexpr int kFramesPerSegment = 60;
constexpr double kSegmentSeconds = 1.2;
constexpr double kFrame = 1.0 / kFramesPerSecond;
const char* const kCamera = "cam1";

class Recording : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(DVRCORE_DEMOCAM, stage_.Plugins() / "democam.so");
    fs::copy_file(DVRCORE_MP4REC, stage_.Plugins() / "mp4rec.so");
    stage_.WriteFile("democam.xml", "<DemoCam Codec=\"h264\" Width=\"320\" Height=\"240\" FramesPerSecond=\"" +
                                        std::to_string(kFramesPerSecond) + "\" KeyEvery=\"15\" Camera=\"" + kCamera +
                                        "\"/>\n");
    stage_.WriteFile("mp4rec.xml", "<Mp4Rec Directory=\"rec\" SegmentSeconds=\"1\"/>\n");
  }

  std::vector<fs::path> Segments() const { return CameraSegments(stage_.WorkFile("rec"), kCamera); }
  bool WaitForSegments(size_t count) const {
    return WaitUntil([&] { return Segments().size() >= count; }, kWaitLimit);
  }
  void Stop(CoreProcess& core) {
    ASSERT_TRUE(core.Signal(SIGTERM));
    EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
    EXPECT_EQ(core.Transcript().find("leaked by plugin"), std::string::npos) << core.Transcript();
  }

  StagedCore stage_;
};

// What every recording must be, finished or cut short: an H.264 stream of the
// camera's size starting at a key frame, with growing timestamps.
void ExpectPlayable(const fs::path& file, const VideoProbe& probe) {
  SCOPED_TRACE(file.filename().string());
  ASSERT_TRUE(probe.opened) << probe.errors;
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_EQ(probe.frames, static_cast<long>(probe.pts.size())) << "every packet decodes";
  EXPECT_TRUE(TimestampsGrow(probe));
  if (!probe.pts.empty()) {
    EXPECT_TRUE(probe.firstIsKey);
  }
}

TEST_F(Recording, SegmentsPlayAndAreCutAtTheFirstKeyFrameAfterTheirLength) {
  CoreProcess core(stage_);
  ASSERT_TRUE(WaitForSegments(3)) << core.Transcript();
  Stop(core);

  const auto files = Segments();
  ASSERT_GE(files.size(), 3u);
  long total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const VideoProbe probe = ProbeVideo(files[i]);
    ExpectPlayable(files[i], probe);
    total += probe.frames;
    if (i + 1 < files.size()) {
      // A finished segment: exactly the frames from one cut to the next.
      EXPECT_EQ(probe.frames, kFramesPerSegment) << files[i];
      EXPECT_NEAR(probe.duration, kSegmentSeconds, kFrame) << files[i];
    } else {
      // The last one, closed at stop: whole, and no longer than a segment.
      EXPECT_GE(probe.frames, 1) << files[i];
      EXPECT_LE(probe.frames, kFramesPerSegment) << files[i];
      EXPECT_NEAR(probe.duration, probe.frames * kFrame, kFrame) << files[i];
    }
  }
  EXPECT_GT(total, 2 * kFramesPerSegment);
}

TEST_F(Recording, EverySegmentPlaysUpToItsLastFragmentAfterTheCoreIsKilled) {
  CoreProcess core(stage_);
  // Into the third segment, at a moment the test does not choose.
  ASSERT_TRUE(WaitForSegments(3)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGKILL));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Signal(SIGKILL));

  const auto files = Segments();
  ASSERT_GE(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    const VideoProbe probe = ProbeVideo(files[i]);
    ExpectPlayable(files[i], probe);
    if (i + 1 < files.size()) {
      EXPECT_EQ(probe.frames, kFramesPerSegment) << files[i] << " was finished before the kill";
    } else {
      // Only whole fragments reach the file, one per key frame.
      EXPECT_EQ(probe.frames % 15, 0) << files[i];
    }
  }
}

// A small tmpfs of the test's own as the recording directory.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where);
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

  // Fills what is left with one file.
  void Fill() const {
    std::FILE* filler = std::fopen((where_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  void Free() const { fs::remove(where_ / "filler"); }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

size_t CountLinesWith(const CoreProcess& core, const std::string& text) {
  const auto lines = core.TextLines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST_F(Recording, ADiskThatFillsStopsTheCameraWithOneLineAndRecordingResumesWhenSpaceReturns) {
  const SmallDisk disk(stage_.WorkFile("rec"));
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.Why() << "), needs root";

  CoreProcess core(stage_);
  ASSERT_TRUE(WaitForSegments(2)) << core.Transcript();
  disk.Fill();
  const auto stopped = core.WaitForLine("not recording this camera, trying again at each key frame", kWaitLimit);
  ASSERT_TRUE(stopped) << core.Transcript();
  EXPECT_NE(stopped->find("No space left on device"), std::string::npos) << *stopped;

  disk.Free();
  const auto resumed = core.WaitForLine("mp4rec: camera cam1: recording again, to rec/", kWaitLimit);
  ASSERT_TRUE(resumed) << core.Transcript();
  const std::string resumedFile = resumed->substr(resumed->find("rec/") + 4);
  // The segment after it is finished as well: both play.
  ASSERT_TRUE(WaitUntil([&] { return Segments().back().filename() != resumedFile; }, kWaitLimit)) << core.Transcript();
  Stop(core);
  EXPECT_EQ(CountLinesWith(core, "not recording this camera"), 1u) << "said once: " << core.Transcript();

  const VideoProbe probe = ProbeVideo(stage_.WorkFile("rec") / resumedFile);
  ExpectPlayable(resumedFile, probe);
  EXPECT_EQ(probe.frames, kFramesPerSegment);
  for (const fs::path& file : Segments()) {
    ExpectPlayable(file, ProbeVideo(file));
  }
}

TEST_F(Recording, WithoutItsSettingsFileMp4recRecordsNothing) {
  fs::remove(stage_.WorkFile("mp4rec.xml"));
  CoreProcess core(stage_);
  ASSERT_TRUE(core.WaitForLine("mp4rec: no mp4rec.xml in the working directory, not recording", kWaitLimit))
      << core.Transcript();
  // The camera is open and sending.
  ASSERT_TRUE(core.WaitForLine("democam: camera cam1", kWaitLimit)) << core.Transcript();
  Stop(core);
  EXPECT_FALSE(fs::exists(stage_.WorkFile("rec")));
}

// The demo as scripts/run-demo.sh sets it up: the sample settings files as
// shipped, democam and mp4rec among the plug-ins; the recording it names in
// its log opens in ffprobe.
TEST(DemoRecording, TheDemosRecordingsPlay) {
  StagedCore stage;
  fs::copy_file(DVRCORE_DEMOCAM, stage.Plugins() / "democam.so");
  fs::copy_file(DVRCORE_MP4REC, stage.Plugins() / "mp4rec.so");
  fs::copy_file(DVRCORE_DEMOCAM_XML, stage.WorkFile("democam.xml"));
  fs::copy_file(DVRCORE_MP4REC_XML, stage.WorkFile("mp4rec.xml"));

  CoreProcess core(stage);
  const auto started = core.WaitForLine(std::regex("mp4rec: camera democam: recording to (\\S+\\.mp4)"), kWaitLimit);
  ASSERT_TRUE(started) << core.Transcript();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*started, match, std::regex("recording to (\\S+\\.mp4)")));
  const fs::path file = stage.WorkFile(match[1].str());
  // A second of video (a fragment ends at each key frame, once a second).
  ASSERT_TRUE(WaitUntil([&] { return ProbeVideo(file).frames >= 25; }, kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  const VideoProbe probe = ProbeVideo(file);
  ASSERT_TRUE(probe.opened) << probe.errors;
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_GE(probe.frames, 25);
  EXPECT_TRUE(TimestampsGrow(probe));
}

}  // namespace
}  // namespace dvrtest
