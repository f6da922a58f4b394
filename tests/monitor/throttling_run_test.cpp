// The real executable under memory pressure: the memory_hog plug-in allocates
// more than the monitor's limit from its worker thread; the monitor's first
// tick then announces the state, throttles video, and the plug-in's start
// records are refused with result 5. The memory status documents the plug-in
// receives show the exact published text.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

const std::string kLowLine = "available system memory is low, throttling video";

std::vector<std::string> TraceLines(const StagedCore& stage) {
  return CompleteLines(stage.ReadFile("memory_hog.trace"));
}

bool TraceHas(const StagedCore& stage, const std::string& line) {
  const auto lines = TraceLines(stage);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ThrottlingRun, AllocationAboveTheLimitThrottlesVideoRecords) {
  StagedCore stage;
  stage.AddPlugin("memory_hog", "memory_hog.so");
  const time_t startedAt = time(nullptr);
  CoreProcess core(stage);

  ASSERT_TRUE(
      WaitUntil([&] { return TraceHas(stage, "allocated ok") || TraceHas(stage, "allocated failed"); }, kWaitLimit))
      << core.Transcript();
  if (TraceHas(stage, "allocated failed")) GTEST_SKIP() << "the system refused a 3.5 GiB allocation";

  ASSERT_TRUE(core.WaitForLine(kLowLine, kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return TraceHas(stage, "result 5"); }, kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  const time_t stoppedAt = time(nullptr);

  const std::vector<std::string> textLines = core.TextLines();
  EXPECT_EQ(std::count_if(textLines.begin(), textLines.end(),
                          [](const std::string& l) { return l.find(kLowLine) != std::string::npos; }),
            1);

  // Before the allocation the start record was admitted; afterwards the
  // first change of result is the refusal.
  const std::vector<std::string> trace = TraceLines(stage);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), "before result=0");
  const auto firstResult =
      std::find_if(trace.begin(), trace.end(), [](const std::string& l) { return l.rfind("result ", 0) == 0; });
  ASSERT_NE(firstResult, trace.end());
  EXPECT_EQ(*firstResult, "result 5");

  // The first tick's document (not throttled yet), then the low-memory one,
  // each exactly as published apart from the time.
  const std::string head = R"(document <?xml ?><Qorv><Memory ID="-2147483648" Throttling=")";
  const std::string middle = R"(" Time=")";
  const std::string tail = R"(" /></Qorv>)";
  std::vector<std::string> throttling;
  for (const std::string& line : trace) {
    if (line.rfind("document ", 0) != 0) continue;
    const size_t timeAt = head.size() + 1 + middle.size();
    ASSERT_GT(line.size(), timeAt + tail.size()) << line;
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    ASSERT_EQ(line.substr(head.size() + 1, middle.size()), middle) << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    throttling.push_back(line.substr(head.size(), 1));
    const std::string seconds = line.substr(timeAt, line.size() - tail.size() - timeAt);
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_GE(std::stol(seconds), static_cast<long>(startedAt));
    EXPECT_LE(std::stol(seconds), static_cast<long>(stoppedAt));
  }
  EXPECT_EQ(throttling, (std::vector<std::string>{"0", "1"}));
}

}  // namespace
}  // namespace dvrtest
