// In-process fixture for the event bus tests: one core object per test (the
// kit's RecordingCore, its log lines kept), and fake plug-ins whose entry points are functions of the
// test that record every call and may run a hook.
//
// Fake plug-ins live in a fixed number of slots reached from plain entry
// points (the plug-in interface takes C function pointers). A hook runs on the
// thread that calls the entry point, after the call has been recorded and
// without any of the fake's locks held.
#ifndef DVRCORE_TESTS_EVENT_BUS_BUS_FIXTURE_H
#define DVRCORE_TESTS_EVENT_BUS_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/wait.h"
#include "tests/support/event_records.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace dvrtest::event_bus {

using namespace std::chrono_literals;
using Access = DvrcoreTestAccess;

// Waits until pred() holds, at most `limit`. True when it held.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  return dvrtest::WaitUntil(pred, limit);
}

struct WriteCall {
  _WriteParmsIn in;
  _WriteParmsOut out;   // as the core preset it
  std::string payload;  // the bytes at in.data during the call
  uint64_t sequence;    // global order of all recorded calls
};
struct IoctlCall {
  _IoctlParmsIn in;
  _IoctlParmsOut out;  // as the core preset it
  std::string payload;
  uint64_t sequence;
};
struct ReadCall {
  _ReadParmsIn in;
  std::string payload;
  std::thread::id thread;
};

struct FakePlugin {
  std::mutex mutex;
  std::condition_variable changed;  // paired with mutex
  std::vector<WriteCall> writes;    // guarded by mutex
  std::vector<IoctlCall> ioctls;    // guarded by mutex
  std::vector<ReadCall> reads;      // guarded by mutex
  // Set before the plug-in can be called; run after the call is recorded.
  std::function<int32_t(_WriteParmsIn*, _WriteParmsOut*)> onWrite;
  std::function<int32_t(_IoctlParmsIn*, _IoctlParmsOut*)> onIoctl;
  std::function<int32_t(_ReadParmsIn*, _ReadParmsOut*)> onRead;

  std::size_t WriteCount();
  std::size_t IoctlCount();
  std::size_t ReadCount();
  std::vector<WriteCall> Writes();
  std::vector<IoctlCall> Ioctls();
  std::vector<ReadCall> Reads();
};

inline constexpr int kSlots = 6;
FakePlugin& Fake(int slot);

// Which entry points a fake exports.
enum Entries : unsigned { kWrite = 1, kIoctl = 2, kRead = 4, kAllEntries = 7 };

struct PluginSetup {
  uint64_t id = 0;
  uint64_t masks[EVENT_CLASS_BIT_COUNT] = {};  // all 0 unless set
  bool wantsWrite = true;
  bool wantsReader = false;
  unsigned entries = kAllEntries;
  std::string fileName;  // default: "fake<slot>.so"
};
inline constexpr uint64_t kAll = ~0ULL;
// A setup whose nine masks are all `mask`.
PluginSetup Subscribing(uint64_t id, uint64_t mask);

// Records as a raiser builds them.
using dvrtest::Event;
using dvrtest::Release;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  PLUGININFO& AddPlugin(int slot, PluginSetup setup);
  // Raises through the plug-ins' callback; returns result (preset 0).
  static int32_t Raise(_EventParmsIn record);
  // The broadcast loop on a thread of its own, standing in for the main thread.
  void StartLoop();
  // Requests the stop and waits for the loop to drain and return.
  void StopLoop();
  // Without a running loop: requests the stop and runs the loop here until drained.
  void DrainNow();
  std::size_t QueueSize();

  std::unique_ptr<dvrtest::RecordingCore> core;
  std::vector<PLUGININFO*> plugins;

 private:
  std::thread loop_;
};

}  // namespace dvrtest::event_bus

#endif  // DVRCORE_TESTS_EVENT_BUS_BUS_FIXTURE_H
