// The pause after a lost supervisor link, on the real executable: at least
// 60 seconds pass between "stopping core version" and the first plug-in
// Close, even when a stop signal arrives meanwhile. Runs for over a minute.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "tests/harness/harness.h"

namespace {

using namespace dvrtest;

TEST(LinkPause, LostLinkDelaysTheFirstCloseByAFullMinuteDespiteASignal) {
  StagedCore stage;
  stage.AddPlugin("sl_ipc_recorder", "recorder.so");
  CoreProcess core(stage, CoreOptions::WithSocket());
  ASSERT_TRUE(core.Ipc().SendIdentity("test-supervisor", "7.7.7"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();

  core.Ipc().Close();
  ASSERT_TRUE(core.WaitForLine("kestruned ipc pipe disconnected", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.WaitForLine("sleeping for one minute to allow active watchdogs to expire...", kWaitLimit));
  ASSERT_TRUE(core.WaitForLine("stopping core version", kWaitLimit)) << core.Transcript();
  // Taken after the line was seen, so later than the core wrote it: the span
  // measured from here is shorter than the real one by the line's way through
  // the terminal to the test, which a sanitized build makes long enough to
  // notice. A pause cut short by more than kLineDelay still fails.
  const auto stopping = std::chrono::steady_clock::now();
  constexpr auto kLineDelay = std::chrono::milliseconds(100);

  ASSERT_TRUE(core.Signal(SIGTERM));
  ASSERT_TRUE(core.WaitForSignalDelivered(SIGTERM, kWaitLimit));

  // Close reports its own CLOCK_MONOTONIC time, the clock of steady_clock.
  const auto close =
      core.WaitForLine(std::regex("ipcrec recorder close mono=([0-9]+)"), milliseconds(60000) + kWaitLimit);
  ASSERT_TRUE(close) << core.Transcript();
  std::smatch match;
  const std::string text = StripAnsi(*close);
  ASSERT_TRUE(std::regex_search(text, match, std::regex("mono=([0-9]+)")));
  const std::chrono::nanoseconds closedAt(std::stoll(match[1].str()));
  EXPECT_GE(closedAt - stopping.time_since_epoch(), std::chrono::seconds(60) - kLineDelay);

  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
}

}  // namespace
