// The sample plug-ins in a real core, through the shared harness: filelog's
// file, its rotation and its complaint about a file it cannot open; control's
// run-time levels and status answer over the supervisor link; democam and
// recorder leaving segment files with every frame buffer given back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"
#include "dvrcore_video.h"
#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kControlIndex = 33;
constexpr uint32_t kSetLogLevel = 1;
constexpr uint32_t kStatusRequest = 2;

// A filelog line: UTC time, level, source ID, text. In the template, 9 is a
// digit, L a digit or a space, H an upper-case hex digit; other bytes stand.
bool IsFilelogLine(const std::string& line) {
  static const std::string kTemplate = "9999-99-99 99:99:99.999 LLL HHHHHHHH ";
  if (line.size() <= kTemplate.size()) return false;
  for (size_t i = 0; i < kTemplate.size(); ++i) {
    const char t = kTemplate[i], c = line[i];
    const bool digit = c >= '0' && c <= '9';
    const bool ok = t == '9'   ? digit
                    : t == 'L' ? digit || c == ' '
                    : t == 'H' ? digit || (c >= 'A' && c <= 'F')
                               : c == t;
    if (!ok) return false;
  }
  return true;
}

// The text after the time stamp: " LLL HHHHHHHH text".
std::string AfterTime(const std::string& line) { return line.size() > 23 ? line.substr(23) : std::string(); }

// Whether the document has a Plugin element with this ID attribute whose
// attributes include `attribute`.
bool PluginElementHas(const std::string& xml, const std::string& id, const std::string& attribute) {
  const size_t start = xml.find("<Plugin ID=\"" + id + "\"");
  if (start == std::string::npos) return false;
  const size_t end = xml.find('>', start);
  return xml.substr(start, end - start).find(attribute) != std::string::npos;
}

void AddSample(const StagedCore& stage, const char* built, const char* fileName) {
  fs::copy_file(built, stage.Plugins() / fileName);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t CountLinesWith(const CoreProcess& core, const std::string& text) {
  const auto lines = core.TextLines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void StopWithSignal(CoreProcess& core) {
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
}

TEST(FilelogSample, WritesOneLinePerRecordAndRotatesBySize) {
  StagedCore stage;
  AddSample(stage, DVRCORE_SAMPLE_FILELOG, "filelog.so");
  stage.WriteFile("filelog.xml", "<FileLog Path=\"test.log\" MaxBytes=\"300\" Keep=\"2\"/>\n");
  // A talker that raises eight level-25 lines of 112 bytes each (as filelog
  // writes them) while it loads: two fit in a file of 300 bytes.
  std::string talker = "id=0x500000\nlog_level=25\n";
  for (int i = 0; i < 8; ++i) talker += "load_log=talker line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  stage.AddProbe("talker.so", talker);

  CoreProcess core(stage);
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  // The start line is queued after the talker's lines: once it is in the file, all are through.
  ASSERT_TRUE(WaitUntil([&] { return stage.ReadFile("test.log").find("successfully started") != std::string::npos; },
                        kWaitLimit));
  StopWithSignal(core);

  const std::string current = stage.ReadFile("test.log");
  const auto currentLines = SplitLines(current);
  ASSERT_FALSE(currentLines.empty());
  EXPECT_TRUE(IsFilelogLine(currentLines.back())) << currentLines.back();
  EXPECT_EQ(AfterTime(currentLines.back()), "  25 80000000 successfully started core version 19.12.6.0");
  EXPECT_TRUE(stage.FileExists("test.log.1"));
  EXPECT_TRUE(stage.FileExists("test.log.2"));
  EXPECT_FALSE(stage.FileExists("test.log.3")) << "Keep=2 keeps two old files";

  const std::string newest = current + stage.ReadFile("test.log.1");
  EXPECT_NE(newest.find("  25 00500000 talker line 7 " + std::string(60, 'x') + "\n"), std::string::npos) << newest;
  EXPECT_EQ(stage.ReadFile("test.log.2").find("talker line 0 "), std::string::npos) << "the oldest lines are gone";
  for (const char* name : {"test.log", "test.log.1", "test.log.2"}) {
    const std::string file = stage.ReadFile(name);
    EXPECT_LE(file.size(), 300u) << name;
    for (const std::string& line : SplitLines(file)) {
      EXPECT_TRUE(IsFilelogLine(line)) << line;
    }
  }
}

TEST(FilelogSample, ReportsAFileItCannotOpenOnceAndTheCoreRunsOn) {
  StagedCore stage;
  AddSample(stage, DVRCORE_SAMPLE_FILELOG, "filelog.so");
  stage.WriteFile("filelog.xml", "<FileLog Path=\"no-such-dir/test.log\"/>\n");

  CoreProcess core(stage);
  const auto complaint =
      core.WaitForLine("filelog: cannot open log file 'no-such-dir/test.log': No such file or directory", kWaitLimit);
  ASSERT_TRUE(complaint) << core.Transcript();
  EXPECT_NE(complaint->find("\033[33m"), std::string::npos) << "a level-50 line is shown in the warning colour";
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  StopWithSignal(core);
  // Its own line and the start line came back to filelog, and it stayed quiet.
  EXPECT_EQ(CountLinesWith(core, "cannot open log file"), 1u) << core.Transcript();
  EXPECT_FALSE(stage.FileExists("no-such-dir"));
}

class ControlSample : public testing::Test {
 protected:
  void SetUp() override {
    AddSample(stage_, DVRCORE_SAMPLE_CONTROL, "control.so");
    core_ = std::make_unique<CoreProcess>(stage_, CoreOptions::WithSocket());
    ASSERT_TRUE(core_->Ipc().SendIdentity("dvrcore-supervisor", "1.2.3"));
    ASSERT_TRUE(core_->WaitForLine("successfully started core version", kWaitLimit)) << core_->Transcript();
  }
  void TearDown() override {
    ASSERT_TRUE(core_->Ipc().SendStop());
    EXPECT_EQ(core_->WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core_->Transcript();
  }
  bool SendToControl(uint32_t command, uint32_t aux, const std::string& payload) {
    return core_->Ipc().Send(IPC_TARGET_FOR_INDEX(kControlIndex), command, aux, payload);
  }

  StagedCore stage_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(ControlSample, SetsALevelAtRunTimeAndTheCoreRewritesCoreXml) {
  // control.so's ID 0x210000 is written as 2162688.
  auto levelSet = [&] { return PluginElementHas(stage_.ReadFile("core.xml"), "2162688", "LogLevel=\"60\""); };
  ASSERT_TRUE(
      WaitUntil([&] { return PluginElementHas(stage_.ReadFile("core.xml"), "2162688", "LogLevel="); }, kWaitLimit));
  EXPECT_FALSE(levelSet());

  ASSERT_TRUE(SendToControl(kSetLogLevel, 0, "33 60"));
  ASSERT_TRUE(core_->WaitForLine("control: log level of plug-in index 33 set to 60", kWaitLimit));
  ASSERT_TRUE(WaitUntil(levelSet, kWaitLimit)) << stage_.ReadFile("core.xml");

  // Level 60 is in force for control at once: its level-50 complaint about a
  // bad payload is dropped, while the core still logs the failed call.
  ASSERT_TRUE(SendToControl(kSetLogLevel, 0, "not a level"));
  ASSERT_TRUE(core_->WaitForLine("plugin control.so ipc ioctl returned 0 error 1", kWaitLimit)) << core_->Transcript();
  EXPECT_EQ(CountLinesWith(*core_, "control: bad set-level payload"), 0u) << core_->Transcript();
}

TEST_F(ControlSample, AnswersTheStatusRequestWithThePluginStatusDocument) {
  // The status document reaches control through the broadcast after the start
  // line; until then control answers with an empty payload. Ask until it has it.
  std::optional<IpcPacket> answer;
  const auto deadline = Clock::now() + kWaitLimit;
  uint32_t aux = 100;
  while (Clock::now() < deadline) {
    ASSERT_TRUE(SendToControl(kStatusRequest, ++aux, ""));
    answer = core_->Ipc().Receive(kWaitLimit);
    ASSERT_TRUE(answer) << core_->Transcript();
    if (!answer->payload.empty()) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command, kStatusRequest);
  EXPECT_EQ(answer->aux, aux) << "the answer carries the request's aux";
  EXPECT_EQ(answer->target, IPC_TARGET_FOR_INDEX(kControlIndex));
  EXPECT_EQ(answer->length, IPC_HEADER_SIZE + answer->payload.size());
  EXPECT_EQ(answer->payload.rfind("<?xml", 0), 0u) << answer->payload;
  EXPECT_NE(answer->payload.find("<Modules TotalLoadTimeMs="), std::string::npos) << answer->payload;
  EXPECT_NE(answer->payload.find("Filename=\"control.so\""), std::string::npos) << answer->payload;
  EXPECT_NE(answer->payload.find("<Library Name=\"kestruned\" Filename=\"dvrcore-supervisor\" Version=\"1.2.3\""),
            std::string::npos)
      << answer->payload;
}

// One frame as the recorder writes it: a 16-byte header, then the payload.
struct RecordedFrame {
  uint64_t sequence;
  uint32_t length;
  uint32_t flags;
  std::string payload;
};

std::vector<RecordedFrame> ReadSegment(const std::string& bytes) {
  std::vector<RecordedFrame> frames;
  size_t at = 0;
  while (at + 16 <= bytes.size()) {
    RecordedFrame frame{};
    std::memcpy(&frame.sequence, bytes.data() + at, 8);
    std::memcpy(&frame.length, bytes.data() + at + 8, 4);
    std::memcpy(&frame.flags, bytes.data() + at + 12, 4);
    at += 16;
    if (at + frame.length > bytes.size()) break;
    frame.payload = bytes.substr(at, frame.length);
    at += frame.length;
    frames.push_back(std::move(frame));
  }
  EXPECT_EQ(at, bytes.size()) << "a segment holds whole frames only";
  return frames;
}

TEST(CameraAndRecorderSamples, LeaveSegmentFilesAndReleaseEveryFrame) {
  StagedCore stage;
  AddSample(stage, DVRCORE_SAMPLE_DEMOCAM, "democam.so");
  AddSample(stage, DVRCORE_SAMPLE_RECORDER, "recorder.so");
  stage.WriteFile("democam.xml",
                  "<DemoCam Codec=\"gray8\" Width=\"32\" Height=\"32\" FramesPerSecond=\"200\" KeyEvery=\"10\"/>\n");
  stage.WriteFile("recorder.xml", "<Recorder Directory=\"rec\" FramesPerSegment=\"20\"/>\n");

  CoreProcess core(stage);
  const fs::path rec = stage.WorkFile("rec");
  auto segments = [&] {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(rec, error)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  };
  ASSERT_TRUE(WaitUntil([&] { return segments().size() >= 3; }, kWaitLimit)) << core.Transcript();
  StopWithSignal(core);
  EXPECT_EQ(CountLinesWith(core, "leaked by plugin"), 0u) << core.Transcript();

  uint64_t expected = 0;
  size_t total = 0;
  const auto files = segments();
  for (size_t s = 0; s < files.size(); ++s) {
    char name[48];
    std::snprintf(name, sizeof name, "segment-%04zu.bin", s);
    EXPECT_EQ(files[s].filename(), name);
    const auto frames = ReadSegment(stage.ReadFile((fs::path("rec") / name).string()));
    ASSERT_FALSE(frames.empty()) << name;
    EXPECT_EQ(frames.front().flags & 1u, 1u) << name << " begins with a start record";
    if (s + 1 < files.size()) {
      EXPECT_EQ(frames.size(), 20u) << name;
    }
    for (const RecordedFrame& frame : frames) {
      ASSERT_EQ(frame.sequence, expected) << "frames in order, none lost";
      EXPECT_EQ(frame.length, sizeof(_DvrVideoHeader) + 32 * 32);
      const _DvrVideoHeader* header = DvrVideoHeaderOf(frame.payload.data(), static_cast<int32_t>(frame.length));
      ASSERT_NE(header, nullptr) << "the record as the camera raised it";
      EXPECT_EQ(header->pts, static_cast<int64_t>(frame.sequence));
      EXPECT_EQ(frame.flags & 1u, frame.sequence % 10 == 0 ? 1u : 0u) << "a start record every ten frames";
      EXPECT_EQ(header->flags & DVR_VIDEO_FLAG_KEY, frame.flags & 1u) << "start records are the key frames";
      ++expected;
      ++total;
    }
  }
  EXPECT_GE(total, 40u);
}

}  // namespace

namespace {

constexpr uint32_t kMotionIndex = 36;
constexpr uint32_t kMotionStatistics = 1;

// democam (gray8) and motion in a real core, with a watcher probe subscribed
// to motion's events and the test as the supervisor asking for statistics.
class MotionSample : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    AddSample(stage_, DVRCORE_SAMPLE_DEMOCAM, "democam.so");
    AddSample(stage_, DVRCORE_SAMPLE_MOTION, "motion.so");
    stage_.WriteFile("democam.xml",
                     "<DemoCam Codec=\"gray8\" Width=\"64\" Height=\"48\" FramesPerSecond=\"100\" "
                     "KeyEvery=\"10\" MotionFrom=\"" +
                         std::to_string(GetParam()) + "\"/>\n");
    // Motion's events (type bit 32, whose delivery key has bit 33) and the frames.
    stage_.AddProbe("watcher.so",
                    "id=0x5F0000\nwrite=1\nsub7=" + std::to_string(EVENT_DELIVERY_KEY(EVENT_TYPE_PLUGIN_FIRST)) +
                        "\nsub0=" + std::to_string(DVR_VIDEO_DELIVERY_KEY) + "\n");
    core_ = std::make_unique<CoreProcess>(stage_, CoreOptions::WithSocket());
    ASSERT_TRUE(core_->Ipc().SendIdentity("dvrcore-supervisor", "1.2.3"));
    ASSERT_TRUE(core_->WaitForLine("successfully started core version", kWaitLimit)) << core_->Transcript();
  }

  // Motion's statistics, one line per camera.
  std::string Statistics(uint32_t aux) {
    EXPECT_TRUE(core_->Ipc().Send(IPC_TARGET_FOR_INDEX(kMotionIndex), kMotionStatistics, aux, ""));
    const auto answer = core_->Ipc().Receive(kWaitLimit);
    if (!answer) return "no answer";
    EXPECT_EQ(answer->aux, aux);
    return answer->payload;
  }

  // What the watcher was handed, by class: 0x80 motion events, 0x1 frames.
  std::vector<std::string> Seen(const std::string& eventClass) const {
    std::vector<std::string> texts;
    for (const auto& entry : ReadProbeTrace(stage_, "watcher.so")) {
      if (entry.entry == "Write" && entry.Field("class") == eventClass) texts.push_back(entry.Field("data"));
    }
    return texts;
  }
  std::vector<std::string> MotionEvents() const { return Seen("0x80"); }
  // Frames reach motion.so before watcher.so (plug-in order): once the
  // watcher has seen n, motion has compared at least n - 1.
  bool FramesSeen(size_t n) const {
    return WaitUntil([&] { return Seen("0x1").size() >= n; }, kWaitLimit);
  }

  void StopAndExpectNoLeaks() {
    ASSERT_TRUE(core_->Ipc().SendStop());
    EXPECT_EQ(core_->WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core_->Transcript();
    EXPECT_EQ(CountLinesWith(*core_, "leaked by plugin"), 0u) << core_->Transcript();
  }

  StagedCore stage_;
  std::unique_ptr<CoreProcess> core_;
};

TEST_P(MotionSample, RaisesEventsOnASceneChangeAndNoneOnAStillScene) {
  const bool moves = GetParam() >= 0;
  if (moves) {
    // Still for the first frames, then the square moves: motion starts once and goes on.
    ASSERT_TRUE(WaitUntil([&] { return !MotionEvents().empty(); }, kWaitLimit)) << core_->Transcript();
    EXPECT_EQ(MotionEvents().front().rfind("start democam ", 0), 0u) << MotionEvents().front();
    EXPECT_TRUE(core_->WaitForLine("motion: democam: motion started", kWaitLimit));
    ASSERT_TRUE(FramesSeen(60));
    const std::string line = Statistics(1);
    EXPECT_EQ(line.rfind("democam frames=", 0), 0u) << line;
    EXPECT_NE(line.find(" skipped=0 events=1 moving=1 "), std::string::npos) << line;
  } else {
    ASSERT_TRUE(FramesSeen(60));
    const std::string line = Statistics(1);
    EXPECT_NE(line.find(" skipped=0 events=0 moving=0 difference=0.0\n"), std::string::npos) << line;
  }
  StopAndExpectNoLeaks();
  const std::vector<std::string> events = MotionEvents();
  EXPECT_EQ(events.size(), moves ? 1u : 0u) << (events.empty() ? "" : events.back());
}

INSTANTIATE_TEST_SUITE_P(Scenes, MotionSample, testing::Values(30, -1), [](const testing::TestParamInfo<int>& test) {
  return std::string(test.param >= 0 ? "SceneChange" : "StillScene");
});

}  // namespace
}  // namespace dvrtest
