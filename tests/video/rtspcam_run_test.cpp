// rtspcam in the real core against a real RTSP server on the loopback
// address (rtsp_server.py), recorded by mp4rec: the video_trace plug-in writes
// down every video record the core delivers, so the tests see the records as
// a recorder gets them, and ffprobe reads the recorder's files as a player
// would.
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

#include "dvrcore_video.h"
#include "tests/examples/run_program.h"
#include "tests/harness/harness.h"
#include "tests/recording/video_probe.h"
#include "tests/video/rtsp_server.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFirstCameraSource = 0x00520001;
constexpr int64_t kFrameTicks = 90000 / 25;  // RTP's 90 kHz clock at 25 frames per second
constexpr double kFrame = 1.0 / 25;
constexpr double kRounding = 1e-6;

// One line of video_trace.trace, as key=value pairs.
using Record = std::map<std::string, std::string>;

std::vector<Record> ParseTrace(const std::string& text) {
  std::vector<Record> records;
  for (const std::string& line : CompleteLines(text)) {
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
    fs::copy_file(DVRCORE_MP4REC, stage_.Plugins() / "mp4rec.so");
    stage_.AddPlugin("video_trace", "video_trace.so");
    // Segments far longer than any test: a new one begins only at a gap.
    stage_.WriteFile("mp4rec.xml", "<Mp4Rec Directory=\"rec\" SegmentSeconds=\"3600\"/>\n");
  }

  // rtspcam.xml with one camera per URL (attributes beyond the URL appended as given).
  void Cameras(const std::vector<std::string>& cameras) {
    std::string xml = "<RtspCam>\n";
    for (const std::string& camera : cameras) xml += "  <Camera " + camera + "/>\n";
    stage_.WriteFile("rtspcam.xml", xml + "</RtspCam>\n");
  }

  void StartCore() {
    core_ = std::make_unique<CoreProcess>(stage_);
    ASSERT_TRUE(core_->WaitForLine("successfully started core", kWaitLimit)) << core_->Transcript();
  }

  void StopCore() {
    ASSERT_TRUE(core_->Signal(SIGTERM));
    ASSERT_EQ(core_->WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core_->Transcript();
  }

  std::vector<Record> Frames() const { return ParseTrace(stage_.ReadFile("video_trace.trace")); }
  std::vector<fs::path> Segments() const { return CameraSegments(stage_.WorkFile("rec"), "cam"); }

  bool WaitForFrames(size_t count) const {
    return WaitUntil([&] { return Frames().size() >= count; }, kWaitLimit);
  }

  // Log lines of rtspcam's camera "cam" that contain text.
  long CameraLines(const std::string& text) const {
    const std::vector<std::string> lines = core_->TextLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("rtspcam: camera cam: " + text) != std::string::npos;
    });
  }

  bool WaitForCameraLine(const std::string& text, long count = 1) const {
    return WaitUntil([&] { return CameraLines(text) >= count; }, kWaitLimit);
  }

  std::string Transcript() const { return core_->Transcript(); }

  StagedCore stage_;
  std::unique_ptr<CoreProcess> core_;
};

// Every record is a well-formed video record of camera 1 that starts the
// camera's stream at pts 0 and moves on one frame at a time; key frames (every
// 25th frame of the server's stream), and only they, are stream-start records
// with the codec parameters. A frame that follows a gap is a key frame flagged
// as such; its timestamps are the caller's to check. Up to `lost` frames may
// be missing between two records (UDP's lost datagrams). Returns the indexes
// of the frames after gaps.
std::vector<size_t> ExpectFrames(const std::vector<Record>& frames, uint32_t codec, int64_t lost = 0) {
  std::vector<size_t> gaps;
  int64_t skipped = 0;
  EXPECT_FALSE(frames.empty());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Record& f = frames[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(f.at("kind"), "frame");
    if (f.at("kind") != "frame") break;
    EXPECT_EQ(std::stoull(f.at("source"), nullptr, 16), kFirstCameraSource);
    EXPECT_EQ(f.at("camera"), "cam");
    EXPECT_EQ(Number(f, "codec"), codec);
    EXPECT_EQ(f.at("size"), "320x240");
    EXPECT_EQ(f.at("tb"), "1/90000");
    EXPECT_EQ(f.at("annexb"), "1");
    EXPECT_EQ(f.at("start"), f.at("key"));
    EXPECT_EQ(Number(f, "params") > 0, f.at("key") == "1");
    EXPECT_EQ(Number(f, "pts"), Number(f, "dts"));
    EXPECT_EQ(f.at("key"), Number(f, "pts") % (25 * kFrameTicks) == 0 ? "1" : "0");
    if (i == 0) {
      EXPECT_EQ(f.at("gap"), "0");
      EXPECT_EQ(Number(f, "pts"), 0);
    } else if (f.at("gap") == "1") {
      EXPECT_EQ(f.at("key"), "1");
      gaps.push_back(i);
    } else {
      EXPECT_EQ(f.at("gap"), "0");
      const int64_t step = Number(f, "pts") - Number(frames[i - 1], "pts");
      EXPECT_TRUE(step > 0 && step % kFrameTicks == 0) << step;
      skipped += step / kFrameTicks - 1;
    }
  }
  EXPECT_LE(skipped, lost) << "frames missing between records";
  return gaps;
}

// A recording as a player finds it: the codec and size of the camera, one
// packet per frame raised, every one of them decoding but `broken` (a last
// frame cut off by a lost connection, frames missing a datagram over UDP),
// the first a key frame, timestamps that grow, and a duration of its frames.
// Returns what ffprobe found.
VideoProbe ExpectPlays(const fs::path& file, const std::string& codec, long frames, long broken = 0) {
  SCOPED_TRACE(file.filename().string());
  const VideoProbe probe = ProbeVideo(file);
  EXPECT_TRUE(probe.opened) << probe.errors;
  EXPECT_EQ(probe.codec, codec);
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_EQ(static_cast<long>(probe.pts.size()), frames);
  EXPECT_LE(probe.frames, frames);
  EXPECT_GE(probe.frames, frames - broken) << "every packet decodes";
  EXPECT_TRUE(probe.firstIsKey);
  EXPECT_TRUE(TimestampsGrow(probe));
  EXPECT_NEAR(probe.duration, frames * kFrame, (1 + broken) * kFrame + kRounding);
  return probe;
}

struct StreamCase {
  const char* name;
  const char* codec;  // the server's encoder
  const char* transport;
  uint32_t videoCodec;  // DVR_VIDEO_CODEC_*
  const char* probed;   // FFmpeg's name of the codec
  // Frames that may be missing at the end of the stream: the last may still be
  // in flight when the server ends the session; over UDP the session's end
  // (RTCP's goodbye) can also overtake the last few RTP packets, and a
  // datagram dropped by a loaded machine leaves a frame that does not decode
  // (allowed as often).
  int tail;
};
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class RtspcamStream : public RtspcamRun, public testing::WithParamInterface<StreamCase> {};

TEST_P(RtspcamStream, RecordsEveryFrameTheServerSent) {
  RtspServer server({.codec = GetParam().codec, .frames = 75});
  Cameras({"Name=\"cam\" URL=\"" + server.Url() + "\" Transport=\"" + GetParam().transport + "\""});
  StartCore();
  const std::optional<int> sent = server.WaitForEnd(kWaitLimit);
  ASSERT_TRUE(sent) << server.Transcript();
  ASSERT_TRUE(WaitForCameraLine("stream lost")) << Transcript();
  StopCore();

  const std::vector<Record> frames = Frames();
  EXPECT_GE(static_cast<int>(frames.size()), *sent - GetParam().tail);
  EXPECT_LE(static_cast<int>(frames.size()), *sent);
  const bool udp = std::string(GetParam().transport) == "udp";
  EXPECT_TRUE(ExpectFrames(frames, GetParam().videoCodec, udp ? GetParam().tail : 0).empty());
  EXPECT_EQ(CameraLines("connecting to " + server.Url() + " over " + GetParam().transport), 1) << Transcript();
  EXPECT_EQ(CameraLines(std::string("recording ") + GetParam().probed + " 320x240"), 1) << Transcript();

  const std::vector<fs::path> segments = Segments();
  ASSERT_EQ(segments.size(), 1u);
  const VideoProbe probe =
      ExpectPlays(segments[0], GetParam().probed, static_cast<long>(frames.size()), udp ? GetParam().tail : 0);
  EXPECT_NEAR(probe.duration, *sent * kFrame, GetParam().tail * kFrame + kRounding);
  EXPECT_EQ(CameraLines("stopped: " + std::to_string(frames.size()) + " frames raised, 0 dropped"), 1) << Transcript();
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspcamStream,
                         testing::Values(StreamCase{"H264OverTcp", "h264", "tcp", DVR_VIDEO_CODEC_H264, "h264", 1},
                                         StreamCase{"H265OverTcp", "h265", "tcp", DVR_VIDEO_CODEC_H265, "hevc", 1},
                                         StreamCase{"H264OverUdp", "h264", "udp", DVR_VIDEO_CODEC_H264, "h264", 5}),
                         [](const testing::TestParamInfo<StreamCase>& test) { return std::string(test.param.name); });

}  // namespace

namespace {

TEST_F(RtspcamRun, ReconnectsWhenTheServerComesBack) {
  auto first = std::make_unique<RtspServer>(RtspStream{});
  const int port = first->Port();
  Cameras({"Name=\"cam\" URL=\"" + first->Url() + "\""});
  StartCore();
  ASSERT_TRUE(WaitForFrames(30)) << Transcript();
  first->Kill();  // mid-stream, as a camera that loses its power
  ASSERT_TRUE(WaitForCameraLine("stream lost")) << Transcript();
  ASSERT_TRUE(WaitForCameraLine("cannot record (Connection refused), retrying")) << Transcript();
  const size_t before = Frames().size();

  RtspServer second({.port = port});
  ASSERT_TRUE(WaitForCameraLine("recording h264 320x240", 2)) << Transcript() << second.Transcript();
  ASSERT_TRUE(WaitForFrames(before + 30)) << Transcript();
  StopCore();

  // The second connection starts a stream of its own, at its first key frame.
  const std::vector<Record> frames = Frames();
  ASSERT_EQ(ExpectFrames(frames, 1), std::vector<size_t>{before});
  EXPECT_EQ(Number(frames[before], "pts"), 0);
  // One line per change of state, however often the camera was tried.
  EXPECT_EQ(CameraLines("connecting to "), 1) << Transcript();
  EXPECT_EQ(CameraLines("recording "), 2) << Transcript();
  EXPECT_EQ(CameraLines("stream lost"), 1) << Transcript();
  EXPECT_EQ(CameraLines("cannot record"), 1) << Transcript();
  EXPECT_EQ(CameraLines("stopped: " + std::to_string(frames.size()) + " frames raised"), 1) << Transcript();

  // A segment for each connection, each with all of its frames.
  const std::vector<fs::path> segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  ExpectPlays(segments[0], "h264", static_cast<long>(before), 1);
  ExpectPlays(segments[1], "h264", static_cast<long>(frames.size() - before));
}

// A demuxer that gives length-prefixed NAL units and parameter sets (MP4's
// form; RTSP gives Annex B): an MP4 clip as the camera's URL, which
// libavformat opens as readily as a stream. Its records are Annex B all the
// same, parameters included.
class RtspcamLengthPrefixed : public RtspcamRun, public testing::WithParamInterface<StreamCase> {};

TEST_P(RtspcamLengthPrefixed, RaisesAnnexB) {
  constexpr int kClipFrames = 50;
  const bool h265 = GetParam().videoCodec == DVR_VIDEO_CODEC_H265;
  const fs::path clip = stage_.WorkFile("clip.mp4");
  // Kept packed by hand: the formatter would put one item on each line.
  // clang-format off
  const auto made = RunProgram(
      {DVRCORE_FFMPEG, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
       "-frames:v", std::to_string(kClipFrames), "-c:v", h265 ? "libx265" : "libx264", "-g", "25", "-bf", "0",
       "-x265-params", "log-level=error", clip.string()},
                                // clang-format on
                                std::chrono::seconds(60));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Cameras({"Name=\"cam\" URL=\"" + clip.string() + "\""});
  StartCore();
  // Read to its end at once; the camera then opens it again and again.
  ASSERT_TRUE(WaitForCameraLine("stream lost (End of file)")) << Transcript();
  ASSERT_TRUE(WaitForFrames(kClipFrames)) << Transcript();
  StopCore();

  const std::vector<Record> frames = Frames();
  for (int i = 0; i < kClipFrames; ++i) {
    const Record& f = frames[static_cast<size_t>(i)];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(Number(f, "codec"), GetParam().videoCodec);
    EXPECT_EQ(f.at("annexb"), "1");
    EXPECT_EQ(f.at("key"), i % 25 == 0 ? "1" : "0");
    EXPECT_EQ(Number(f, "params") > 0, f.at("key") == "1");
  }
  ASSERT_FALSE(Segments().empty());
  ExpectPlays(Segments()[0], GetParam().probed, kClipFrames);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtspcamLengthPrefixed,
                         testing::Values(StreamCase{"H264", "", "", DVR_VIDEO_CODEC_H264, "h264", 0},
                                         StreamCase{"H265", "", "", DVR_VIDEO_CODEC_H265, "hevc", 0}),
                         [](const testing::TestParamInfo<StreamCase>& test) { return std::string(test.param.name); });

TEST_F(RtspcamRun, AFrozenCameraIsLostAfterItsTimeoutAndRecordedAgainWhenItThaws) {
  RtspServer server({});
  Cameras({"Name=\"cam\" URL=\"" + server.Url() + "\" Timeout=\"3\""});
  StartCore();
  ASSERT_TRUE(WaitForFrames(30)) << Transcript();
  server.Freeze();  // the connection stays open, nothing more comes
  ASSERT_TRUE(WaitForCameraLine("stream lost (Connection timed out)")) << Transcript();
  const size_t before = Frames().size();
  server.Thaw();
  ASSERT_TRUE(WaitForCameraLine("recording h264 320x240", 2)) << Transcript();
  ASSERT_TRUE(WaitForFrames(before + 30)) << Transcript();
  StopCore();

  const std::vector<Record> frames = Frames();
  ASSERT_EQ(ExpectFrames(frames, 1), std::vector<size_t>{before});
  const std::vector<fs::path> segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  ExpectPlays(segments[0], "h264", static_cast<long>(before), 1);
  ExpectPlays(segments[1], "h264", static_cast<long>(frames.size() - before));
}

TEST_F(RtspcamRun, DropsFramesWhileThrottledAndResumesAtAKeyFrame) {
  stage_.AddPlugin("memory_switch", "memory_switch.so");
  RtspServer server({});
  Cameras({"Name=\"cam\" URL=\"" + server.Url() + "\""});
  StartCore();
  ASSERT_TRUE(WaitForFrames(30)) << Transcript();

  stage_.WriteFile("squeeze", "");
  const auto allocated = [&] { return stage_.ReadFile("memory_switch.trace"); };
  ASSERT_TRUE(WaitUntil([&] { return allocated().find("allocated") != std::string::npos; }, kWaitLimit));
  if (allocated().find("allocated failed") != std::string::npos) {
    GTEST_SKIP() << "the system refused a 3.5 GiB allocation";
  }
  ASSERT_TRUE(WaitForCameraLine("frames refused (memory is low), dropping until a key frame")) << Transcript();
  fs::remove(stage_.WorkFile("squeeze"));
  ASSERT_TRUE(WaitForCameraLine("raising frames again from a key frame")) << Transcript();
  const size_t resumed = Frames().size();
  ASSERT_TRUE(WaitForFrames(resumed + 30)) << Transcript();
  StopCore();

  // One gap in one stream: the frames dropped are exactly those missing.
  const std::vector<Record> frames = Frames();
  const std::vector<size_t> gaps = ExpectFrames(frames, 1);
  ASSERT_EQ(gaps.size(), 1u);
  const int64_t missing = (Number(frames[gaps[0]], "pts") - Number(frames[gaps[0] - 1], "pts")) / kFrameTicks - 1;
  EXPECT_GT(missing, 0);
  EXPECT_EQ(CameraLines("raising frames again from a key frame, " + std::to_string(missing) + " dropped"), 1)
      << Transcript();
  EXPECT_EQ(CameraLines("frames refused"), 1) << Transcript();
  // (Frames read while the core stops are refused and dropped as well.)
  EXPECT_EQ(CameraLines("stopped: " + std::to_string(frames.size()) + " frames raised"), 1) << Transcript();

  // The recording plays on both sides of the gap.
  const std::vector<fs::path> segments = Segments();
  ASSERT_EQ(segments.size(), 2u);
  ExpectPlays(segments[0], "h264", static_cast<long>(gaps[0]));
  ExpectPlays(segments[1], "h264", static_cast<long>(frames.size() - gaps[0]));
}

TEST_F(RtspcamRun, WithoutItsSettingsFileRtspcamStaysIdle) {
  StartCore();
  ASSERT_TRUE(core_->WaitForLine("rtspcam: no rtspcam.xml, no camera", kWaitLimit)) << Transcript();
  StopCore();
  EXPECT_EQ(Transcript().find("rtspcam: camera"), std::string::npos) << Transcript();
  EXPECT_TRUE(Frames().empty());
}

// A camera the core cannot reach, in three ways: nothing listens on its port;
// something listens but never answers; something answers every connection by
// hanging up. The camera's URL sets a socket timeout far beyond the test's
// limits, so only the interrupt of a stop request ends a connect or read.
enum class Unreachable { kClosedPort, kSilent, kHangsUp };
struct UnreachableCase {
  const char* name;
  Unreachable kind;
};
void PrintTo(const UnreachableCase& c, std::ostream* out) { *out << c.name; }

// A TCP listener on 127.0.0.1 that accepts on its own thread and either keeps
// each connection open without a word or closes it at once.
class Listener {
 public:
  explicit Listener(bool hangUp) : hangUp_(hangUp) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on the loopback address");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    for (const int fd : held_) close(fd);
    close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (hangUp_) {
        close(connection);
      } else {
        held_.push_back(connection);
      }
      ++accepted_;
    }
  }

  const bool hangUp_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // accepting thread only, until it is joined
  std::thread thread_;
};

// A port that nothing listens on: bound once to learn a free one, then closed.
int ClosedPort() {
  const Listener probe(true);
  return probe.Port();
}

class RtspcamUnreachable : public RtspcamRun, public testing::WithParamInterface<UnreachableCase> {};

TEST_P(RtspcamUnreachable, StopsPromptly) {
  std::unique_ptr<Listener> listener;
  int port = 0;
  if (GetParam().kind == Unreachable::kClosedPort) {
    port = ClosedPort();
  } else {
    listener = std::make_unique<Listener>(GetParam().kind == Unreachable::kHangsUp);
    port = listener->Port();
  }
  Cameras({"Name=\"cam\" URL=\"rtsp://127.0.0.1:" + std::to_string(port) + "/cam\" Timeout=\"300\""});
  StartCore();
  switch (GetParam().kind) {
    case Unreachable::kClosedPort:
      ASSERT_TRUE(WaitForCameraLine("cannot record (Connection refused), retrying")) << Transcript();
      break;
    case Unreachable::kSilent:  // the camera is inside its first connect, waiting for an answer
      ASSERT_TRUE(WaitUntil([&] { return listener->Accepted() == 1; }, kWaitLimit)) << Transcript();
      break;
    case Unreachable::kHangsUp:  // three attempts, one line
      ASSERT_TRUE(WaitUntil([&] { return listener->Accepted() >= 3; }, kWaitLimit)) << Transcript();
      EXPECT_EQ(CameraLines("cannot record"), 1) << Transcript();
      break;
  }
  StopCore();
  EXPECT_EQ(CameraLines("stopped: 0 frames raised, 0 dropped"), 1) << Transcript();
  EXPECT_EQ(CameraLines("stream lost"), 0) << Transcript();
  EXPECT_TRUE(Segments().empty());
}

INSTANTIATE_TEST_SUITE_P(Cameras, RtspcamUnreachable,
                         testing::Values(UnreachableCase{"ClosedPort", Unreachable::kClosedPort},
                                         UnreachableCase{"Silent", Unreachable::kSilent},
                                         UnreachableCase{"HangsUp", Unreachable::kHangsUp}),
                         [](const testing::TestParamInfo<UnreachableCase>& test) {
                           return std::string(test.param.name);
                         });

}  // namespace
}  // namespace dvrtest
