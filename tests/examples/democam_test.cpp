// democam.so in-process, driven the way the core drives it (Load, a worker
// thread in IOCTL code 1, Open, Close) but with a scripted event callback, so
// that the results a real core gives only under rare conditions (not
// admitted, stream lost, memory low) can be handed to the camera on cue, and
// every record's payload can be read back in the video record format.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/entry_records.h"
#include "dvrcore_plugin.h"
#include "dvrcore_video.h"
#include "tests/harness/wait.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

struct SeenFrame {
  uint64_t sequence;
  bool start;
  uint64_t eventClass;
  uint64_t eventType;
  int32_t length;
  std::string payload;
};

// The scripted core. One camera at a time per process: the callback is a
// plain function, so it reaches the script through this pointer.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;    // paired with mutex
  std::vector<SeenFrame> frames;      // guarded by mutex
  std::map<size_t, int32_t> results;  // by frame number; absent: 0. Guarded by mutex
};
Script* g_script = nullptr;

int32_t ScriptedCallback(_EventParmsIn* in, _EventParmsOut* out) {
  if ((in->eventClass & EVENT_CLASS_LOG) != 0) {
    if ((in->eventType & EVENT_TYPE_LOG_TEXT) == 0) out->result = -1;  // level query: none set
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_script->mutex);
  const size_t number = g_script->frames.size();
  g_script->frames.push_back({in->params[0], EventStreamStart(in) == 1, in->eventClass, in->eventType, in->length,
                              std::string(static_cast<const char*>(in->data), static_cast<size_t>(in->length))});
  const auto scripted = g_script->results.find(number);
  out->result = scripted == g_script->results.end() ? 0 : scripted->second;
  g_script->changed.notify_all();
  return 0;
}

// A private copy of democam.so (a library of its own, with its own state),
// loaded in a scratch working directory; each test writes its democam.xml
// before it calls Open.
class DemocamInProcess : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("democam-test-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    const fs::path copy = dir_ / "democam.so";
    fs::copy_file(DVRCORE_SAMPLE_DEMOCAM, copy, fs::copy_options::overwrite_existing);
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    load_ = reinterpret_cast<PluginLoadFn>(dlsym(handle_, "Load"));
    open_ = reinterpret_cast<PluginOpenFn>(dlsym(handle_, "Open"));
    close_ = reinterpret_cast<PluginCloseFn>(dlsym(handle_, "Close"));
    ioctl_ = reinterpret_cast<PluginIoctlFn>(dlsym(handle_, "IOCTL"));
    ASSERT_TRUE(load_ && open_ && close_ && ioctl_);
    g_script = &script_;

    _LoadParmsIn loadIn;
    InitLoadParmsIn(&loadIn);
    loadIn.eventCallback = ScriptedCallback;
    _LoadParmsOut loadOut;
    InitLoadParmsOut(&loadOut);
    ASSERT_EQ(load_(&loadIn, &loadOut), 0);
    ASSERT_EQ(loadOut.wantsWorkerThread, 1);
    // As the core does: the worker thread starts right after Load, before Open.
    worker_ = std::async(std::launch::async, [this] {
      dvr::IoctlCall call = dvr::NewIoctlCall(IOCTL_WORKER_THREAD);
      return ioctl_(&call.in, &call.out);
    });
  }

  void TearDown() override {
    if (worker_.valid()) {
      Close();
      worker_.wait_for(kWaitLimit);
    }
    g_script = nullptr;
    if (handle_ != nullptr) dlclose(handle_);
    fs::remove_all(dir_);
  }

  void Open(const std::string& attributes) {
    std::ofstream(dir_ / "democam.xml") << "<DemoCam " << attributes << "/>\n";
    // The camera reads democam.xml from the working directory in Open.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    _OpenParmsIn in;
    InitOpenParmsIn(&in);
    _OpenParmsOut out;
    InitOpenParmsOut(&out);
    EXPECT_EQ(open_(&in, &out), 0);
    fs::current_path(previous);
  }

  void Close() {
    _CloseParmsIn in;
    InitCloseParmsIn(&in);
    _CloseParmsOut out;
    InitCloseParmsOut(&out);
    EXPECT_EQ(close_(&in, &out), 0);
  }

  // Waits until the camera has raised at least `count` frames.
  bool WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(script_.mutex);
    return script_.changed.wait_for(lock, kWaitLimit, [&] { return script_.frames.size() >= count; });
  }

  fs::path dir_;
  void* handle_ = nullptr;
  PluginLoadFn load_ = nullptr;
  PluginOpenFn open_ = nullptr;
  PluginCloseFn close_ = nullptr;
  PluginIoctlFn ioctl_ = nullptr;
  Script script_;
  std::future<int32_t> worker_;
};

// Whether an Annex B byte string holds a NAL unit of this H.264 type.
bool HasNalUnit(const std::string& bytes, int type) {
  for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;
       at = bytes.find(std::string("\0\0\1", 3), at + 3)) {
    if (at + 3 < bytes.size() && (bytes[at + 3] & 0x1F) == type) return true;
  }
  return false;
}

// For both codecs: every record in the video format, key frames exactly where
// a start record is due (the first, the one after each refusal, then every
// KeyEvery-th), codec parameters with every key frame, the first frame after
// a refusal marked as a discontinuity, pts = dts = the frame number.
class DemocamRefusals : public DemocamInProcess, public testing::WithParamInterface<const char*> {};

TEST_P(DemocamRefusals, RaisesVideoRecordsWithAKeyFrameAgainAfterEveryRefusal) {
  const std::string codec = GetParam();
  const uint32_t codecValue = codec == "gray8" ? DVR_VIDEO_CODEC_GRAY8 : DVR_VIDEO_CODEC_H264;
  {
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.results = {{3, EVENT_RESULT_NOT_ADMITTED},
                       {7, EVENT_RESULT_STREAM_LOST},
                       {8, EVENT_RESULT_NOT_ADMITTED},  // refused twice running
                       {12, EVENT_RESULT_THROTTLED},
                       {16, EVENT_RESULT_NO_MEMORY}};
  }
  Open("Codec=\"" + codec + "\" Width=\"64\" Height=\"48\" FramesPerSecond=\"1000\" KeyEvery=\"5\" Camera=\"door\"");
  ASSERT_TRUE(WaitForFrames(30));
  Close();
  ASSERT_EQ(worker_.wait_for(kWaitLimit), std::future_status::ready) << "the worker returns once Close is called";

  std::lock_guard<std::mutex> lock(script_.mutex);
  const auto& frames = script_.frames;
  int sinceStart = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].sequence, i);
    EXPECT_EQ(frames[i].eventClass, EVENT_CLASS_1);
    EXPECT_EQ(frames[i].eventType, DVR_VIDEO_EVENT_TYPE);
    const _DvrVideoHeader* h = DvrVideoHeaderOf(frames[i].payload.data(), frames[i].length);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->codec, codecValue);
    EXPECT_EQ(h->width, 64u);
    EXPECT_EQ(h->height, 48u);
    EXPECT_EQ(h->timeBaseNum, 1);
    EXPECT_EQ(h->timeBaseDen, 1000);
    EXPECT_EQ(h->pts, static_cast<int64_t>(i));
    EXPECT_EQ(h->dts, static_cast<int64_t>(i));
    EXPECT_STREQ(h->camera, "door");

    const bool afterRefusal = i == 0 || script_.results.count(i - 1) != 0;
    const bool expectStart = afterRefusal || sinceStart >= 5;
    EXPECT_EQ(frames[i].start, expectStart);
    EXPECT_EQ((h->flags & DVR_VIDEO_FLAG_KEY) != 0, expectStart) << "key frames are the start records";
    EXPECT_EQ((h->flags & DVR_VIDEO_FLAG_DISCONTINUITY) != 0, i != 0 && afterRefusal);
    sinceStart = script_.results.count(i) != 0 ? 0 : (frames[i].start ? 1 : sinceStart + 1);

    const std::string parameters(reinterpret_cast<const char*>(DvrVideoParameters(h)), h->parameterBytes);
    const std::string unit(reinterpret_cast<const char*>(DvrVideoAccessUnit(h)),
                           DvrVideoAccessUnitBytes(h, frames[i].length));
    if (codecValue == DVR_VIDEO_CODEC_GRAY8) {
      EXPECT_EQ(h->parameterBytes, 0u);
      EXPECT_EQ(unit.size(), 64u * 48u);
    } else {
      EXPECT_EQ(h->parameterBytes != 0, expectStart) << "parameters with key frames only";
      if (expectStart) {
        EXPECT_TRUE(HasNalUnit(parameters, 7) && HasNalUnit(parameters, 8)) << "SPS and PPS";
        EXPECT_TRUE(HasNalUnit(unit, 5)) << "an IDR slice";
      } else {
        EXPECT_TRUE(HasNalUnit(unit, 1)) << "a non-IDR slice";
      }
    }
  }
}

// The picture stands still before MotionFrom and moves from it on; with -1 it
// never moves.
class DemocamMotion : public DemocamInProcess, public testing::WithParamInterface<int> {};

TEST_P(DemocamMotion, PictureMovesFromMotionFrom) {
  const int motionFrom = GetParam();
  Open("Codec=\"gray8\" Width=\"64\" Height=\"48\" FramesPerSecond=\"1000\" MotionFrom=\"" +
       std::to_string(motionFrom) + "\"");
  ASSERT_TRUE(WaitForFrames(8));
  Close();
  ASSERT_EQ(worker_.wait_for(kWaitLimit), std::future_status::ready);
  std::lock_guard<std::mutex> lock(script_.mutex);
  auto picture = [&](size_t i) {
    const auto& f = script_.frames[i];
    const _DvrVideoHeader* h = DvrVideoHeaderOf(f.payload.data(), f.length);
    return std::string(reinterpret_cast<const char*>(DvrVideoAccessUnit(h)), DvrVideoAccessUnitBytes(h, f.length));
  };
  for (size_t i = 1; i < 8; ++i) {
    const bool moving = motionFrom >= 0 && static_cast<int>(i) > motionFrom;
    EXPECT_EQ(picture(i) != picture(i - 1), moving) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DemocamRefusals, testing::Values("gray8", "h264"));
INSTANTIATE_TEST_SUITE_P(From3AndNever, DemocamMotion, testing::Values(3, -1));

TEST_F(DemocamInProcess, WorkerRaisesNothingBeforeOpenAndEndsOnClose) {
  Close();
  ASSERT_EQ(worker_.wait_for(kWaitLimit), std::future_status::ready);
  std::lock_guard<std::mutex> lock(script_.mutex);
  EXPECT_TRUE(script_.frames.empty());
}

}  // namespace
}  // namespace dvrtest
