// rtspcam in the real core against a real RTSP server on the loopback
// address (rtsp_server.py): the video_trace plug-in writes down every video
// record the core delivers, so the tests see the records exactly as a
// recorder would get them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/video/rtsp_server.h"

namespace {

namespace fs = std::filesystem;
using dvrtest::kWaitLimit;

constexpr uint64_t kFirstCameraSource = 0x00520001;
constexpr int64_t kFrameTicks = 90000 / 25;  // RTP's 90 kHz clock at 25 frames per second

// One line of video_trace.trace, as key=value pairs.
using Record = std::map<std::string, std::string>;

std::vector<Record> ParseTrace(const std::string& text) {
  std::vector<Record> records;
  for (const std::string& line : dvrtest::CompleteLines(text)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    Record record{{"kind", word}};
    while (words >> word) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) record[word.substr(0, equals)] = word.substr(equals + 1);
    }
    records.push_back(std::move(record));
  }
  return records;
}

int64_t Number(const Record& record, const std::string& key) { return std::stoll(record.at(key)); }

class RtspcamRun : public testing::Test {
 protected:
  RtspcamRun() {
    fs::copy_file(DVRCORE_RTSPCAM, stage_.Plugins() / "rtspcam.so");
    stage_.AddPlugin("video_trace", "video_trace.so");
  }

  // rtspcam.xml with one camera per URL (attributes beyond the URL appended as given).
  void Cameras(const std::vector<std::string>& cameras) {
    std::string xml = "<RtspCam>\n";
    for (const std::string& camera : cameras) xml += "  <Camera " + camera + "/>\n";
    stage_.WriteFile("rtspcam.xml", xml + "</RtspCam>\n");
  }

  void StartCore() {
    core_ = std::make_unique<dvrtest::CoreProcess>(stage_);
    ASSERT_TRUE(core_->WaitForLine("successfully started core", kWaitLimit)) << core_->Transcript();
  }

  void StopCore() {
    ASSERT_TRUE(core_->Signal(SIGTERM));
    ASSERT_EQ(core_->WaitForExit(kWaitLimit), dvrtest::ExitStatus::Code(0)) << core_->Transcript();
  }

  std::vector<Record> Frames() const { return ParseTrace(stage_.ReadFile("video_trace.trace")); }

  bool WaitForFrames(size_t count) const {
    return dvrtest::WaitUntil([&] { return Frames().size() >= count; }, kWaitLimit);
  }

  // Log lines of rtspcam's camera "cam" that contain text.
  long CameraLines(const std::string& text) const {
    const std::vector<std::string> lines = core_->TextLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("rtspcam: camera cam: " + text) != std::string::npos;
    });
  }

  bool WaitForCameraLine(const std::string& text, long count = 1) const {
    return dvrtest::WaitUntil([&] { return CameraLines(text) >= count; }, kWaitLimit);
  }

  std::string Transcript() const { return core_->Transcript(); }

  dvrtest::StagedCore stage_;
  std::unique_ptr<dvrtest::CoreProcess> core_;
};

// Every record is a well-formed video record of camera 1; key frames, and
// only they, are stream-start records with the codec parameters; timestamps
// advance one frame at a time.
void ExpectOneCleanStream(const std::vector<Record>& frames, uint32_t codec) {
  ASSERT_FALSE(frames.empty());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Record& f = frames[i];
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_EQ(f.at("kind"), "frame");
    EXPECT_EQ(std::stoull(f.at("source"), nullptr, 16), kFirstCameraSource);
    EXPECT_EQ(f.at("camera"), "cam");
    EXPECT_EQ(Number(f, "codec"), codec);
    EXPECT_EQ(f.at("size"), "320x240");
    EXPECT_EQ(f.at("tb"), "1/90000");
    EXPECT_EQ(f.at("annexb"), "1");
    EXPECT_EQ(f.at("gap"), "0");
    EXPECT_EQ(f.at("start"), f.at("key"));
    EXPECT_EQ(Number(f, "params") > 0, f.at("key") == "1");
    EXPECT_EQ(f.at("key"), i % 25 == 0 ? "1" : "0");
    EXPECT_EQ(Number(f, "pts"), Number(f, "dts"));
    EXPECT_EQ(Number(f, "pts"), static_cast<int64_t>(i) * kFrameTicks);
  }
}

struct StreamCase {
  const char* name;
  const char* codec;
  const char* transport;
  uint32_t videoCodec;
};

class RtspcamStream : public RtspcamRun, public testing::WithParamInterface<StreamCase> {};

TEST_P(RtspcamStream, RaisesEveryFrameTheServerSent) {
  dvrtest::RtspServer server({.codec = GetParam().codec, .frames = 75});
  Cameras({"Name=\"cam\" URL=\"" + server.Url() + "\" Transport=\"" + GetParam().transport + "\""});
  StartCore();
  const std::optional<int> sent = server.WaitForEnd(kWaitLimit);
  ASSERT_TRUE(sent) << server.Transcript();
  ASSERT_TRUE(WaitForCameraLine("stream lost")) << Transcript();
  StopCore();

  const std::vector<Record> frames = Frames();
  // The last frame may still be in flight when the server ends the session.
  EXPECT_GE(static_cast<int>(frames.size()), *sent - 1);
  EXPECT_LE(static_cast<int>(frames.size()), *sent);
  ExpectOneCleanStream(frames, GetParam().videoCodec);
  EXPECT_EQ(CameraLines("connecting to " + server.Url() + " over " + GetParam().transport), 1) << Transcript();
  EXPECT_EQ(CameraLines(std::string("recording ") + (GetParam().videoCodec == 1 ? "h264" : "hevc") + " 320x240"), 1)
      << Transcript();
  EXPECT_EQ(CameraLines("stopped: " + std::to_string(frames.size()) + " frames raised, 0 dropped"), 1)
      << Transcript();
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspcamStream,
                         testing::Values(StreamCase{"H264OverTcp", "h264", "tcp", 1},
                                         StreamCase{"H265OverTcp", "h265", "tcp", 2},
                                         StreamCase{"H264OverUdp", "h264", "udp", 1}),
                         [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
