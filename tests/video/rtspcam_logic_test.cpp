// rtspcam's decisions without a camera: which frames the gate lets through
// after each answer of the core, and with which flags; and what the settings
// reader keeps of rtspcam.xml.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dvrcore_video.h"
#include "frame_gate.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;
using dvrplugins::rtspcam::FrameGate;

// One frame offered to the gate: whether it is a key frame, the core's answer
// if it is raised, and what the gate must do with it.
struct Step {
  bool key;
  int32_t result;  // ignored when the frame is not raised
  bool raised;
  uint32_t flags;  // of a raised frame
  FrameGate::Change change;
};

constexpr uint32_t kKey = DVR_VIDEO_FLAG_KEY;
constexpr uint32_t kGap = DVR_VIDEO_FLAG_KEY | DVR_VIDEO_FLAG_DISCONTINUITY;
constexpr auto kNone = FrameGate::Change::kNone;
constexpr auto kRefused = FrameGate::Change::kRefused;
constexpr auto kResumed = FrameGate::Change::kResumed;

struct GateCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class GateTest : public testing::TestWithParam<GateCase> {};

TEST_P(GateTest, RaisesFromKeyFramesAfterEveryRefusal) {
  FrameGate gate;
  gate.StartConnection();
  uint64_t dropped = 0;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    const bool raised = gate.Admit(step.key);
    ASSERT_EQ(raised, step.raised);
    if (!raised) {
      ++dropped;
      continue;
    }
    EXPECT_EQ(gate.Flags(step.key), step.flags);
    EXPECT_EQ(gate.Answer(step.result), step.change);
    if (step.result != EVENT_RESULT_OK) ++dropped;
  }
  EXPECT_EQ(gate.Dropped(), dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GateTest,
    testing::Values(GateCase{"FramesBeforeTheFirstKeyFrameAreDropped",
                             {{false, 0, false, 0, kNone}, {true, 0, true, kKey, kNone}, {false, 0, true, 0, kNone}}},
                    // 5: memory is low. The refused key frame and the frames after it are
                    // dropped; the next key frame is refused too (still low), silently;
                    // the one after is taken and flagged as the first after a gap.
                    GateCase{"ThrottledUntilAKeyFrameIsTaken",
                             {{true, 0, true, kKey, kNone},
                              {false, EVENT_RESULT_THROTTLED, true, 0, kRefused},
                              {false, 0, false, 0, kNone},
                              {true, EVENT_RESULT_THROTTLED, true, kGap, kNone},
                              {false, 0, false, 0, kNone},
                              {true, 0, true, kGap, kResumed},
                              {false, 0, true, 0, kNone},
                              {true, 0, true, kKey, kNone}}},
                    // 3 and 4: the stream lost its admission; the same road back.
                    GateCase{"NotAdmitted",
                             {{true, 0, true, kKey, kNone},
                              {false, EVENT_RESULT_NOT_ADMITTED, true, 0, kRefused},
                              {true, 0, true, kGap, kResumed}}},
                    GateCase{"TooLongSinceAKeyFrame",
                             {{true, 0, true, kKey, kNone},
                              {false, EVENT_RESULT_STREAM_LOST, true, 0, kRefused},
                              {false, 0, false, 0, kNone},
                              {true, 0, true, kGap, kResumed}}},
                    // A refused first frame leaves no gap behind it: nothing came before.
                    GateCase{"RefusedBeforeAnythingWasTaken",
                             {{true, EVENT_RESULT_THROTTLED, true, kKey, kRefused}, {true, 0, true, kKey, kResumed}}},
                    // 1: the core is stopping; frames are dropped without a log line.
                    GateCase{"StoppingCoreIsNotReported",
                             {{true, 0, true, kKey, kNone},
                              {false, EVENT_RESULT_REFUSED, true, 0, kNone},
                              {false, 0, false, 0, kNone}}}),
    [](const testing::TestParamInfo<GateCase>& test) { return std::string(test.param.name); });

TEST(GateConnection, ANewConnectionStartsAtAKeyFrameFlaggedAsAGap) {
  FrameGate gate;
  gate.StartConnection();
  ASSERT_TRUE(gate.Admit(true));
  EXPECT_EQ(gate.Flags(true), kKey);  // the camera's very first frame follows no gap
  EXPECT_EQ(gate.Answer(EVENT_RESULT_OK), kNone);

  gate.StartConnection();
  EXPECT_FALSE(gate.Admit(false));
  ASSERT_TRUE(gate.Admit(true));
  EXPECT_EQ(gate.Flags(true), kGap);
  EXPECT_EQ(gate.Answer(EVENT_RESULT_OK), kNone);
  EXPECT_EQ(gate.Flags(true), kKey);
  EXPECT_EQ(gate.Raised(), 2u);
  EXPECT_EQ(gate.Dropped(), 1u);
}

TEST(GateConnection, DroppedInRunCountsFromTheRefusal) {
  FrameGate gate;
  gate.StartConnection();
  ASSERT_TRUE(gate.Admit(true));
  gate.Answer(EVENT_RESULT_OK);
  ASSERT_TRUE(gate.Admit(false));
  ASSERT_EQ(gate.Answer(EVENT_RESULT_THROTTLED), kRefused);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(gate.Admit(false));
  ASSERT_TRUE(gate.Admit(true));
  ASSERT_EQ(gate.Answer(EVENT_RESULT_OK), kResumed);
  EXPECT_EQ(gate.DroppedInRun(), 4u);
}

// A scratch working directory with one rtspcam.xml.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rtspcam-settings-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  dvrplugins::rtspcam::Settings Read(const std::string& content) {
    std::ofstream(dir_ / "rtspcam.xml") << content;
    return dvrplugins::rtspcam::ReadSettings((dir_ / "rtspcam.xml").string());
  }
  fs::path dir_;
};

TEST_F(SettingsTest, NoFileMeansNoCameraAndNoProblem) {
  const dvrplugins::rtspcam::Settings settings = dvrplugins::rtspcam::ReadSettings((dir_ / "rtspcam.xml").string());
  EXPECT_FALSE(settings.found);
  EXPECT_TRUE(settings.cameras.empty());
  EXPECT_TRUE(settings.problems.empty());
}

TEST_F(SettingsTest, KeepsGoodCamerasInFileOrderAndLeavesOutBadOnes) {
  const dvrplugins::rtspcam::Settings settings = Read(R"(<RtspCam>
  <Camera Name="door" URL="rtsp://192.0.2.1/a" Transport="udp" Timeout="9"/>
  <Camera URL="rtsp://192.0.2.2/b"/>
  <Camera Name="x"/>
  <Camera Name="door" URL="rtsp://192.0.2.4/d"/>
  <Camera Name="../up" URL="rtsp://192.0.2.5/e"/>
  <Camera Name="y" URL="rtsp://192.0.2.6/f" Transport="http"/>
  <Camera Name="z" URL="rtsp://192.0.2.7/g" Timeout="0"/>
  <Lens/>
  <Camera Name="last" URL="rtsp://192.0.2.8/h" Transport="tcp"/>
</RtspCam>)");
  ASSERT_TRUE(settings.found);
  ASSERT_EQ(settings.cameras.size(), 3u);
  EXPECT_EQ(settings.cameras[0].number, 1u);
  EXPECT_EQ(settings.cameras[0].name, "door");
  EXPECT_TRUE(settings.cameras[0].udp);
  EXPECT_EQ(settings.cameras[0].timeoutSeconds, 9);
  EXPECT_EQ(settings.cameras[1].number, 2u);
  EXPECT_EQ(settings.cameras[1].name, "camera2");
  EXPECT_FALSE(settings.cameras[1].udp);
  EXPECT_EQ(settings.cameras[1].timeoutSeconds, 5);
  // The numbers stay those of the file order, so a source ID names the same
  // camera whatever is left out before it.
  EXPECT_EQ(settings.cameras[2].number, 8u);
  EXPECT_EQ(settings.cameras[2].name, "last");

  const std::string file = (dir_ / "rtspcam.xml").string();
  EXPECT_EQ(settings.problems, (std::vector<std::string>{
                                   file + ": camera 3 has no URL; left out",
                                   file + ": camera 4 has the name of an earlier camera; left out",
                                   file + ": camera 5 has an unusable Name (1 to 31 printable characters, no '/' or "
                                          "'\\', not starting with '.'); left out",
                                   file + ": camera 6 has Transport \"http\" (tcp or udp); left out",
                                   file + ": camera 7 has a Timeout outside 1 to 300 seconds; left out",
                                   file + ": element Lens ignored",
                               }));
}

TEST_F(SettingsTest, AnUnreadableFileIsOneProblem) {
  for (const std::string content : {"<RtspCam><Camera", "<Cameras/>"}) {
    const dvrplugins::rtspcam::Settings settings = Read(content);
    EXPECT_TRUE(settings.found);
    EXPECT_TRUE(settings.cameras.empty());
    ASSERT_EQ(settings.problems.size(), 1u) << content;
    EXPECT_NE(settings.problems[0].find("; no camera"), std::string::npos) << settings.problems[0];
  }
}

TEST(UrlForLog, LeavesOutTheUserAndPassword) {
  EXPECT_EQ(dvrplugins::rtspcam::UrlForLog("rtsp://admin:secret@192.0.2.1:554/live?x=a@b"),
            "rtsp://192.0.2.1:554/live?x=a@b");
  EXPECT_EQ(dvrplugins::rtspcam::UrlForLog("rtsp://admin@192.0.2.1"), "rtsp://192.0.2.1");
  EXPECT_EQ(dvrplugins::rtspcam::UrlForLog("rtsp://192.0.2.1/p@th"), "rtsp://192.0.2.1/p@th");
  EXPECT_EQ(dvrplugins::rtspcam::UrlForLog("not a url"), "not a url");
}

}  // namespace
