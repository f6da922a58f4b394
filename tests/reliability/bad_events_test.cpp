// Bad releases against one core object: releases of buffers that the
// releasing source does not hold change nothing and free nothing (a sanitized
// build would report a wrong free at once), and the buffer a plug-in does hold
// stays intact until its own release frees it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "core/dvrcore.h"
#include "tests/support/event_records.h"
#include "tests/support/fake_plugin.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace {

using Access = DvrcoreTestAccess;

constexpr uint64_t kHolderId = 0x50000;
constexpr uint64_t kOtherId = 0x60001;
constexpr char kPayload[] = "retained by the holder";

void* retainedBuffer = nullptr;  // test thread only (Write runs inside BroadcastEvents)

int32_t RetainingWrite(_WriteParmsIn* in, _WriteParmsOut* out) {
  retainedBuffer = in->data;
  out->retained = 1;
  return 0;
}

int32_t Release(dvrcore& core, void* data, uint64_t source) {
  _EventParmsIn in = dvrtest::Release(data, source);
  _EventParmsOut out{sizeof out, 1, 99};
  core.PluginEvent(&in, &out);
  return out.result;
}

struct BadRelease {
  const char* name;
  enum Address { kNull, kNeverDelivered, kHeldBuffer } address;
  uint64_t source;
};

void PrintTo(const BadRelease& c, std::ostream* out) { *out << c.name; }

class BadReleaseTest : public testing::TestWithParam<BadRelease> {
 protected:
  // One event delivered to a plug-in that retains its payload.
  void SetUp() override {
    auto plugin = dvrtest::FakePlugin(kHolderId, "holder.so");
    plugin->info.subscriptions[2] = ~uint64_t{0};
    plugin->info.wantsWrite = 1;
    plugin->Write = RetainingWrite;
    dvrtest::Install(core, std::move(plugin));

    _EventParmsIn in = dvrtest::Event(kOtherId, EVENT_CLASS_4, 0, kPayload, sizeof kPayload);
    _EventParmsOut out{sizeof out, 1, 0};
    core.PluginEvent(&in, &out);
    ASSERT_EQ(out.result, EVENT_RESULT_OK);
    Access::RequestStop(core, false);
    Access::BroadcastEvents(core);
    ASSERT_NE(retainedBuffer, nullptr);
    ASSERT_EQ(Access::bufferHolders(core).Size(), 1u);
  }
  void TearDown() override {
    // The holder's own release frees it; the leak report then has nothing to name.
    EXPECT_EQ(Release(core, retainedBuffer, kHolderId), EVENT_RESULT_OK);
    EXPECT_EQ(Access::bufferHolders(core).Size(), 0u);
    Access::loadedPlugins(core).Clear();
  }

  dvrtest::RecordingCore core{dvrtest::RecordingCore::Output::kQuiet};
};

TEST_P(BadReleaseTest, ChangesNothingAndFreesNothing) {
  const BadRelease& c = GetParam();
  char neverDelivered[16] = "on the stack";
  void* address = c.address == BadRelease::kNull             ? nullptr
                  : c.address == BadRelease::kNeverDelivered ? static_cast<void*>(neverDelivered)
                                                             : retainedBuffer;
  EXPECT_EQ(Release(core, address, c.source), EVENT_RESULT_OK);
  EXPECT_EQ(Release(core, address, c.source), EVENT_RESULT_OK);  // and once more
  EXPECT_EQ(Access::bufferHolders(core).Size(), 1u);
  EXPECT_EQ(std::memcmp(retainedBuffer, kPayload, sizeof kPayload), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, BadReleaseTest,
                         testing::Values(BadRelease{"null_address", BadRelease::kNull, kHolderId},
                                         BadRelease{"never_delivered", BadRelease::kNeverDelivered, kHolderId},
                                         BadRelease{"held_by_somebody_else", BadRelease::kHeldBuffer, kOtherId},
                                         BadRelease{"by_the_core_id", BadRelease::kHeldBuffer, CORE_SOURCE_ID},
                                         BadRelease{"by_source_zero", BadRelease::kHeldBuffer, 0}),
                         [](const testing::TestParamInfo<BadRelease>& test) { return std::string(test.param.name); });

}  // namespace
