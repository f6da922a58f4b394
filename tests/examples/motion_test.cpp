// motion.so in-process, fed video records one by one through Write as the
// core feeds them, with a callback that keeps what the plug-in raises and
// which buffers it holds: motion starts on a changed picture and stops after
// the quiet frames, nothing is raised on a still picture, other codecs are
// skipped, the statistics answer a packet, and every retained buffer is
// released exactly once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"
#include "dvrcore_video.h"

namespace {

constexpr uint64_t kMotionId = 0x00240000;
constexpr uint64_t kCamera = 0x00220000;
constexpr uint32_t kWidth = 32, kHeight = 24;

// What the plug-in raised; the callback reaches it through this pointer.
struct Seen {
  std::vector<std::string> motion;   // payload texts of the motion events
  std::vector<std::string> logs;     // log texts
  std::vector<std::string> packets;  // payloads of packets for the supervisor
  std::multiset<void*> releases;     // buffers given back
};
Seen* g_seen = nullptr;

int32_t Callback(_EventParmsIn* in, _EventParmsOut* out) {
  if (in->eventClass == EVENT_RELEASE) {
    g_seen->releases.insert(in->data);
  } else if (in->eventClass == EVENT_TO_SUPERVISOR) {
    g_seen->packets.emplace_back(static_cast<char*>(in->data) + IPC_HEADER_SIZE, in->length - IPC_HEADER_SIZE);
    std::free(in->data);
  } else if (in->eventClass == EVENT_CLASS_LOG) {
    if ((in->eventType & EVENT_TYPE_LOG_TEXT) == 0)
      out->result = -1;  // level query: none set
    else
      g_seen->logs.emplace_back(static_cast<char*>(in->data));
  } else if (in->eventClass == EVENT_CLASS_0x80 && in->eventType == EVENT_TYPE_PLUGIN_FIRST) {
    EXPECT_EQ(in->params[0], kCamera);
    g_seen->motion.emplace_back(static_cast<char*>(in->data));
  }
  return 0;
}

class MotionInProcess : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_LOCAL and a fresh process per test (gtest_discover_tests) keep its state apart.
    handle_ = dlopen(DVRCORE_SAMPLE_MOTION, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    write_ = reinterpret_cast<PluginWriteFn>(dlsym(handle_, "Write"));
    ioctl_ = reinterpret_cast<PluginIoctlFn>(dlsym(handle_, "IOCTL"));
    close_ = reinterpret_cast<PluginCloseFn>(dlsym(handle_, "Close"));
    const auto load = reinterpret_cast<PluginLoadFn>(dlsym(handle_, "Load"));
    ASSERT_TRUE(write_ && ioctl_ && close_ && load);
    g_seen = &seen_;
    _LoadParmsIn in;
    InitLoadParmsIn(&in);
    in.eventCallback = Callback;
    _LoadParmsOut out;
    InitLoadParmsOut(&out);
    ASSERT_EQ(load(&in, &out), 0);
    EXPECT_EQ(out.id, kMotionId);
    EXPECT_EQ(out.subscriptions[SUBSCRIPTION_VIDEO], DVR_VIDEO_DELIVERY_KEY);
  }
  void TearDown() override {
    for (void* buffer : delivered_) std::free(buffer);
    g_seen = nullptr;
    if (handle_ != nullptr) dlclose(handle_);
  }

  // Delivers one frame whose bright column is at `column` (-1: none); returns retained.
  bool Frame(int column, uint32_t codec = DVR_VIDEO_CODEC_GRAY8, uint32_t flags = 0) {
    _DvrVideoHeader header;
    DvrVideoInitHeader(&header, codec, kWidth, kHeight, 1, 25);
    DvrVideoSetCamera(&header, "cam");
    header.flags = flags;
    auto* data = static_cast<uint8_t*>(std::malloc(sizeof header + kWidth * kHeight));
    std::memcpy(data, &header, sizeof header);
    std::memset(data + sizeof header, 16, kWidth * kHeight);
    for (uint32_t y = 0; column >= 0 && y < kHeight; ++y) data[sizeof header + y * kWidth + column] = 235;
    delivered_.push_back(data);

    _WriteParmsIn in;
    InitWriteParmsIn(&in);
    in.length = static_cast<int32_t>(sizeof header + kWidth * kHeight);
    in.data = data;
    in.source = kCamera;
    in.eventClass = EVENT_CLASS_1;
    in.eventType = DVR_VIDEO_EVENT_TYPE;
    _WriteParmsOut out;
    InitWriteParmsOut(&out);
    EXPECT_EQ(write_(&in, &out), 0);
    if (out.retained != 0) retained_.insert(data);
    return out.retained != 0;
  }

  std::string Statistics() {
    _IpcPacketHeader header{IPC_HEADER_SIZE, IPC_TARGET_FOR_INDEX(36), 1, 77};
    _IoctlParmsIn in;
    InitIoctlParmsIn(&in, IOCTL_IPC_PACKET);
    in.data.length = sizeof header;
    in.data.pointer = &header;
    _IoctlParmsOut out;
    InitIoctlParmsOut(&out, IOCTL_IPC_PACKET);
    EXPECT_EQ(ioctl_(&in, &out), 0);
    EXPECT_EQ(out.error, 0u);
    return seen_.packets.empty() ? std::string() : seen_.packets.back();
  }

  void Close() {
    _CloseParmsIn in;
    InitCloseParmsIn(&in);
    _CloseParmsOut out;
    InitCloseParmsOut(&out);
    ASSERT_EQ(close_(&in, &out), 0);
  }

  Seen seen_;
  void* handle_ = nullptr;
  PluginWriteFn write_ = nullptr;
  PluginIoctlFn ioctl_ = nullptr;
  PluginCloseFn close_ = nullptr;
  std::vector<void*> delivered_;
  std::set<void*> retained_;
};

TEST_F(MotionInProcess, StartsOnAChangeStopsAfterQuietFramesAndReleasesEveryFrame) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Frame(-1));
  EXPECT_TRUE(seen_.motion.empty()) << "a still picture";
  EXPECT_EQ(seen_.releases.size(), 2u) << "each frame releases the one before it";

  EXPECT_TRUE(Frame(4));  // 24 of 768 pixels change by 219: a difference of 6.8
  ASSERT_EQ(seen_.motion, std::vector<std::string>{"start cam 6.8"});
  EXPECT_TRUE(Frame(5));  // still moving: no second start
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Frame(5));
  EXPECT_EQ(seen_.motion.size(), 1u) << "four quiet frames are not yet five";
  EXPECT_TRUE(Frame(5));
  EXPECT_EQ(seen_.motion, (std::vector<std::string>{"start cam 6.8", "stop cam 0.0"}));

  // A gap: the frame after it is kept, not compared with the one before.
  EXPECT_TRUE(Frame(20, DVR_VIDEO_CODEC_GRAY8, DVR_VIDEO_FLAG_KEY | DVR_VIDEO_FLAG_DISCONTINUITY));
  EXPECT_EQ(seen_.motion.size(), 2u);

  // H.264 is not decoded: skipped, not retained, said once.
  EXPECT_FALSE(Frame(-1, DVR_VIDEO_CODEC_H264));
  EXPECT_FALSE(Frame(-1, DVR_VIDEO_CODEC_H264));
  size_t codecLines = 0;
  for (const std::string& line : seen_.logs) codecLines += line.find("codec 1 is not compared") != std::string::npos;
  EXPECT_EQ(codecLines, 1u);

  EXPECT_EQ(Statistics(), "cam frames=13 compared=9 skipped=2 events=2 moving=0 difference=0.0\n");

  Close();
  // Every retained buffer given back exactly once, and nothing else.
  EXPECT_EQ(std::set<void*>(seen_.releases.begin(), seen_.releases.end()), retained_);
  EXPECT_EQ(seen_.releases.size(), retained_.size());
}

}  // namespace
