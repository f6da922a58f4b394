// The start and stop lines on a terminal, and the three stop signals: while
// running, a second one during the stop, and one while plug-ins load.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "tests/harness/harness.h"

namespace {

using namespace dvrtest;

constexpr const char* kStarted = "successfully started core version 19.12.6.0";
constexpr const char* kStopping = "stopping core version 19.12.6.0...";

// The probe's passage through the plug-in lifecycle, in order.
std::vector<std::string> Lifecycle(const StagedCore& stage, std::string_view stem) {
  return ProbeEntries(stage, stem, {"load", "open", "close", "unload"});
}
const std::vector<std::string> kWholeLifecycle = {"load", "open", "close", "unload"};

class StopSignalTest : public testing::TestWithParam<int> {};

TEST_P(StopSignalTest, StopsCleanly) {
  StagedCore stage;
  CoreProcess core(stage);
  const std::optional<std::string> started = core.WaitForLine(kStarted, kWaitLimit);
  ASSERT_TRUE(started) << core.Transcript();
  // Level 25: the time in green, the name in cyan.
  EXPECT_TRUE(std::regex_match(*started, std::regex("\033\\[32m\\d\\d:\\d\\d:\\d\\d\033\\[36m core  \033\\[0m "
                                                    "successfully started core version 19\\.12\\.6\\.0")))
      << *started;

  ASSERT_TRUE(core.Signal(GetParam()));
  EXPECT_TRUE(core.WaitForLine(kStopping, kWaitLimit)) << core.Transcript();
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(core.StderrRaw(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(StopSequenceTest, SecondSignalDuringStopHasNoEffect) {
  StagedCore stage;
  stage.AddProbe("slow.so", "id=0x10000\nclose_wait=release\n");
  CoreProcess core(stage);
  ASSERT_TRUE(core.WaitForLine(kStarted, kWaitLimit)) << core.Transcript();

  ASSERT_TRUE(core.Signal(SIGINT));
  ASSERT_TRUE(WaitForProbeEntry(stage, "slow", "close", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGINT));
  ASSERT_TRUE(core.WaitForSignalDelivered(SIGINT, kWaitLimit));
  EXPECT_EQ(core.Status(), ExitStatus::Running());

  stage.WriteFile("release", "");
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(Lifecycle(stage, "slow"), kWholeLifecycle);
}

TEST(StopSequenceTest, SignalWhileLoadingStillStartsThenStops) {
  StagedCore stage;
  stage.AddProbe("loading.so", "id=0x10000\nload_wait=go\n");
  CoreProcess core(stage);
  ASSERT_TRUE(WaitForProbeEntry(stage, "loading", "load", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  ASSERT_TRUE(core.WaitForSignalDelivered(SIGTERM, kWaitLimit));

  stage.WriteFile("go", "");
  EXPECT_TRUE(core.WaitForLine(kStarted, kWaitLimit)) << core.Transcript();
  EXPECT_TRUE(core.WaitForLine(kStopping, kWaitLimit)) << core.Transcript();
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(Lifecycle(stage, "loading"), kWholeLifecycle);
}

}  // namespace
