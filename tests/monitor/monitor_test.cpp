// The monitor tick in-process: the memory limit, the clock check, the throttled
// state with its hold-off, and the end of the monitor. The outside figures come
// from the monitor's seams, the steady clock from the kit's settable one; ticks are
// driven by calling the completion handler directly, or by running ioService.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "core/monitor_seams.h"
#include "monitor/memory_limit.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace {

using dvr::kGiB;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kStartNs = 5000 * kSecondNs;  // the steady clock at the start of each test

// What the seams report; set by each test before it ticks.
struct Figures {
  uint64_t allocated = 0;
  bool allocatorAvailable = true;
  uint64_t totalRam = 8 * kGiB;
  std::string machine = "x86_64";
  bool systemAvailable = true;
  int64_t wallSeconds = 1'000'000;
  int wallReads = 0;
};
Figures figures;

bool FakeAllocated(uint64_t* bytes) {
  *bytes = figures.allocated;
  return figures.allocatorAvailable;
}
bool FakeSystem(uint64_t* total, std::string* machine) {
  *total = figures.totalRam;
  *machine = figures.machine;
  return figures.systemAvailable;
}
int64_t FakeWall() {
  ++figures.wallReads;
  return figures.wallSeconds;
}

class MonitorTest : public ::testing::Test {
 protected:
  // The test's own thread runs the monitor (and the I/O service) here: it
  // plays the I/O service thread's role throughout.
  void SetUp() override {
    dvr::kIoThread.AssertOnRole();
    figures = Figures{};
    DvrcoreTestAccess::monitorSeams(core) = dvr::MonitorSeams{FakeAllocated, FakeSystem, FakeWall};
    // A stopping core queues nothing the monitor raises; its log lines are
    // still printed through OutputLog.
    DvrcoreTestAccess::stopRequested(core).store(true);
    core.SetClock(kStartNs);
    core.RecordMemoryStatus();
  }
  // One tick at the given wall second, `steadySeconds` after the start on the steady clock.
  void TickAt(int64_t wallSeconds, int64_t steadySeconds) {
    figures.wallSeconds = wallSeconds;
    core.SetClock(kStartNs + steadySeconds * kSecondNs);
    DvrcoreTestAccess::OnMonitorTimer(core, boost::system::error_code());
  }
  bool Throttled() { return DvrcoreTestAccess::throttled(core).load(); }
  int Count(const std::string& line) {
    int n = 0;
    for (const auto& l : core.TextsAt(50)) n += l == line;
    return n;
  }

  // Its steady clock set by the test, its level-50 lines kept, and the
  // throttled state of each memory status document it would publish.
  dvrtest::RecordingCore core{dvrtest::RecordingCore::Output::kRecord, "/nonexistent/dvrcore"};
};

const std::string kLowLine = "available system memory is low, throttling video";
const std::string kOkLine = "available system memory ok, not throttling video";

struct LimitCase {
  uint64_t totalRam;
  const char* machine;
  bool systemAvailable;
  uint64_t limit;
};

TEST_F(MonitorTest, MemoryLimitFollowsRamAndMachineAndIsComputedOnce) {
  const LimitCase cases[] = {
      {8 * kGiB, "x86_64", true, 3 * kGiB},   {8 * kGiB, "aarch64", true, 2 * kGiB},
      {8 * kGiB, "x86_64 ", true, 2 * kGiB},  {1 * kGiB, "x86_64", true, 1 * kGiB},
      {3 * kGiB, "x86_64", true, 2 * kGiB},   {3 * kGiB + 1, "x86_64", true, 3 * kGiB},
      {2 * kGiB + 1, "i686", true, 2 * kGiB}, {8 * kGiB, "x86_64", false, 2 * kGiB},
  };
  dvr::kIoThread.AssertOnRole();
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.totalRam) + " " + c.machine);
    DvrcoreTestAccess::monitorState(core) = dvr::MonitorState{};
    figures.totalRam = c.totalRam;
    figures.machine = c.machine;
    figures.systemAvailable = c.systemAvailable;
    TickAt(1000, 0);
    EXPECT_EQ(DvrcoreTestAccess::monitorState(core).memoryLimit, c.limit);
    figures.totalRam = 64 * kGiB;  // later ticks keep the first figure
    TickAt(1001, 1);
    EXPECT_EQ(DvrcoreTestAccess::monitorState(core).memoryLimit, c.limit);
  }
}

TEST_F(MonitorTest, ClockJumpsOfMoreThanOneSecondAreLogged) {
  struct Step {
    int64_t seconds;
    const char* line;  // nullptr: nothing logged
  } steps[] = {
      {-3600, "system time changed by -3600 seconds"},
      {1, nullptr},
      {-1, nullptr},
      {0, nullptr},
      {2, "system time changed by 2 seconds"},
      {(int64_t{1} << 32) + 3, "system time changed by 3 seconds"},  // truncated to 32 bits
  };
  core.ClearLines();
  int64_t wall = 10'000'000;
  TickAt(wall, 0);
  ASSERT_TRUE(core.TextsAt(50).empty());  // the first tick has nothing to compare with
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seconds);
    core.ClearLines();
    wall += step.seconds;
    TickAt(wall, 0);
    if (step.line == nullptr) {
      EXPECT_TRUE(core.TextsAt(50).empty());
    } else {
      EXPECT_EQ(core.TextsAt(50), std::vector<std::string>{step.line});
    }
  }
}

TEST_F(MonitorTest, FirstTickPublishesOneDocumentWithThrottlingZero) {
  figures.allocated = 1 * kGiB;
  TickAt(1000, 0);
  TickAt(1000, 0);
  TickAt(1001, 1);
  EXPECT_EQ(core.MemoryStatuses(), std::vector<bool>{false});
  EXPECT_EQ(Count(kLowLine) + Count(kOkLine), 0);
  EXPECT_FALSE(Throttled());
}

TEST_F(MonitorTest, LowSecondThrottlesAtOnceAndRecoveryIsAnnouncedSixtySecondsLater) {
  figures.allocated = 3 * kGiB + 1;  // just above the limit of 8 GiB on x86_64
  TickAt(1000, 0);
  EXPECT_TRUE(Throttled());
  EXPECT_EQ(Count(kLowLine), 1);
  EXPECT_EQ(core.MemoryStatuses(), (std::vector<bool>{false, true}));

  figures.allocated = 3 * kGiB;  // at the limit is not above it
  TickAt(1001, 1);
  EXPECT_FALSE(Throttled());  // follows the verdict at once
  figures.allocated = 4 * kGiB;
  TickAt(1001, 1);  // same wall second: no check
  EXPECT_FALSE(Throttled());
  figures.allocated = 1 * kGiB;
  for (int64_t s = 2; s < 60; ++s) TickAt(1000 + s, s);
  EXPECT_EQ(Count(kOkLine), 0);
  EXPECT_EQ(core.MemoryStatuses().size(), 2u);

  TickAt(1060, 60);  // 60 s after the low verdict
  EXPECT_EQ(Count(kOkLine), 1);
  EXPECT_EQ(core.MemoryStatuses(), (std::vector<bool>{false, true, false}));
  TickAt(1061, 61);
  EXPECT_EQ(Count(kOkLine), 1);
  EXPECT_EQ(Count(kLowLine), 1);
  EXPECT_EQ(core.TextsAt(50), (std::vector<std::string>{kLowLine, kOkLine}));
}

TEST_F(MonitorTest, FlappingVerdictsGiveOneLowLineUntilSixtyQuietSeconds) {
  TickAt(1000, 0);
  int64_t second = 1;
  for (; second <= 20; ++second) {
    figures.allocated = second % 2 == 1 ? 4 * kGiB : 1 * kGiB;
    TickAt(1000 + second, second);
    EXPECT_EQ(Throttled(), second % 2 == 1) << second;
  }
  EXPECT_EQ(core.TextsAt(50), std::vector<std::string>{kLowLine});
  EXPECT_EQ(core.MemoryStatuses(), (std::vector<bool>{false, true}));

  // The last low verdict was at second 19: the ok line comes at second 79.
  figures.allocated = 1 * kGiB;
  for (; second < 79; ++second) TickAt(1000 + second, second);
  EXPECT_EQ(Count(kOkLine), 0);
  TickAt(1000 + 79, 79);
  EXPECT_EQ(core.TextsAt(50), (std::vector<std::string>{kLowLine, kOkLine}));
  EXPECT_EQ(core.MemoryStatuses(), (std::vector<bool>{false, true, false}));
}

TEST_F(MonitorTest, FailedAllocatorQueryGivesNoVerdict) {
  figures.allocated = 4 * kGiB;
  TickAt(1000, 0);
  ASSERT_TRUE(Throttled());
  figures.allocatorAvailable = false;
  figures.allocated = 0;
  for (int64_t s = 1; s <= 100; ++s) TickAt(1000 + s, s);
  EXPECT_TRUE(Throttled());
  EXPECT_EQ(core.TextsAt(50), std::vector<std::string>{kLowLine});
}

TEST_F(MonitorTest, ThrottlingDisabledPublishesNothingButStillChecksTheClock) {
  DvrcoreTestAccess::throttlingEnabled(core) = false;
  figures.allocated = 16 * kGiB;
  TickAt(1000, 0);
  TickAt(1001, 1);
  TickAt(1100, 2);
  EXPECT_FALSE(Throttled());
  EXPECT_TRUE(core.MemoryStatuses().empty());
  EXPECT_EQ(core.TextsAt(50), std::vector<std::string>{"system time changed by 99 seconds"});
}

// The real timer: ticks run on ioService every 100 ms until the wait is
// cancelled, after which the monitor starts no new wait and run() runs out of work.
TEST_F(MonitorTest, CancelledWaitEndsTheMonitor) {
  auto& io = DvrcoreTestAccess::ioService(core);
  auto& timer = DvrcoreTestAccess::monitorTimer(core);
  constexpr int kTicksBeforeCancel = 3;
  DvrcoreTestAccess::monitorSeams(core).wallSeconds = [] {
    if (++figures.wallReads == kTicksBeforeCancel) {
      boost::asio::post(DvrcoreTestAccess::ioService(*g_core),
                        [] { DvrcoreTestAccess::monitorTimer(*g_core).cancel(); });
    }
    return figures.wallSeconds;
  };
  timer.async_wait([this](const boost::system::error_code& e) { DvrcoreTestAccess::OnMonitorTimer(core, e); });

  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped()) << "the monitor is still waiting";
  EXPECT_EQ(figures.wallReads, kTicksBeforeCancel);

  // A cancelled wait alone does nothing at all.
  dvr::kIoThread.AssertOnRole();
  DvrcoreTestAccess::monitorState(core) = dvr::MonitorState{};
  core.ClearMemoryStatuses();
  DvrcoreTestAccess::OnMonitorTimer(core, boost::asio::error::operation_aborted);
  EXPECT_EQ(DvrcoreTestAccess::monitorState(core).previousTickTime, 0);
  EXPECT_EQ(DvrcoreTestAccess::monitorState(core).memoryLimit, 0u);
  EXPECT_TRUE(core.MemoryStatuses().empty());
}

// The real wall clock and timer: a handler that holds up the I/O service
// thread for a few seconds between two ticks (as a slow plug-in call would)
// makes the next tick report the jump.
TEST_F(MonitorTest, HeldUpIoServiceThreadReportsTheClockJump) {
  constexpr int64_t kHoldUpSeconds = 3;
  DvrcoreTestAccess::throttlingEnabled(core) = false;
  auto& io = DvrcoreTestAccess::ioService(core);
  auto& timer = DvrcoreTestAccess::monitorTimer(core);
  DvrcoreTestAccess::monitorSeams(core).wallSeconds = [] {
    const int64_t now = dvr::WallClockSeconds();
    ++figures.wallReads;
    if (figures.wallReads == 1) {
      boost::asio::post(DvrcoreTestAccess::ioService(*g_core), [now] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dvr::WallClockSeconds() < now + kHoldUpSeconds && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    } else if (figures.wallReads == 3) {
      boost::asio::post(DvrcoreTestAccess::ioService(*g_core),
                        [] { DvrcoreTestAccess::monitorTimer(*g_core).cancel(); });
    }
    return now;
  };
  timer.async_wait([this](const boost::system::error_code& e) { DvrcoreTestAccess::OnMonitorTimer(core, e); });

  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(io.stopped()) << "the monitor is still waiting";
  ASSERT_FALSE(core.TextsAt(50).empty());
  int seconds = 0;
  ASSERT_EQ(sscanf(core.TextsAt(50).front().c_str(), "system time changed by %d seconds", &seconds), 1)
      << core.TextsAt(50).front();
  EXPECT_GE(seconds, kHoldUpSeconds);
}

// The real allocator query sees a block that is allocated and not yet freed.
TEST(MonitorSeams, AllocatorCountsAnUnfreedBlock) {
  constexpr uint64_t kBlock = 64ull << 20;
  uint64_t before = 0;
  ASSERT_TRUE(dvr::AllocatorAllocatedBytes(&before));
  void* volatile block = malloc(kBlock);
  ASSERT_NE(block, nullptr);
  uint64_t during = 0;
  ASSERT_TRUE(dvr::AllocatorAllocatedBytes(&during));
  free(block);
  uint64_t after = 0;
  ASSERT_TRUE(dvr::AllocatorAllocatedBytes(&after));
  EXPECT_GE(during, before + kBlock);
  EXPECT_LT(after, during);
}

}  // namespace
