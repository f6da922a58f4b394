// The start and stop lines on a terminal, and the three stop signals: while
// running, a second one during the stop, one while plug-ins load, and one
// before the stop signals are installed.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>

#include "tests/harness/harness.h"

namespace {

using namespace dvrtest;

constexpr const char* kStarted = "successfully started core version 19.12.6.0";
constexpr const char* kStopping = "stopping core version 19.12.6.0...";

// The probe's passage through the plug-in lifecycle, in order.
std::vector<std::string> Lifecycle(const StagedCore& stage, std::string_view fileName) {
  return ProbeEntries(stage, fileName, {"Load", "Open", "Close", "Unload"});
}
const std::vector<std::string> kWholeLifecycle = {"Load", "Open", "Close", "Unload"};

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
                         [](const testing::TestParamInfo<int>& test) { return std::string(sigabbrev_np(test.param)); });

TEST(StopSequenceTest, SecondSignalDuringStopHasNoEffect) {
  StagedCore stage;
  stage.AddProbe("slow.so", "id=0x10000\nrelease=release\nclose_hang=1\n");
  CoreProcess core(stage);
  ASSERT_TRUE(core.WaitForLine(kStarted, kWaitLimit)) << core.Transcript();

  ASSERT_TRUE(core.Signal(SIGINT));
  ASSERT_TRUE(WaitForProbeEntry(stage, "slow.so", "Close", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGINT));
  ASSERT_TRUE(core.WaitForSignalDelivered(SIGINT, kWaitLimit));
  EXPECT_EQ(core.Status(), ExitStatus::Running());

  stage.WriteFile("release", "");
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(Lifecycle(stage, "slow.so"), kWholeLifecycle);
}

// True while the process's main thread sleeps in an open() call, as on a FIFO
// that has no writer.
bool BlockedInOpen(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  if (where == "wait_for_partner" || where == "fifo_open") return true;
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  syscall >> number;
  return number == "257";  // openat, reported only while the thread sleeps in it
}

TEST(StopSequenceTest, SignalBeforeTheSignalSetEndsTheProcessAtOnce) {
  StagedCore stage;
  stage.AddProbe("witness.so", "id=0x10000\n");
  // The core blocks while it reduces its privileges, before it reads its
  // settings: in a mount namespace of its own, the status file of its parent
  // that it reads there is a FIFO that nobody writes. (A FIFO among the
  // settings files would only be refused.) Built here: the hook may not allocate.
  const std::string fifo = stage.WorkFile("status-fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  const std::string parentStatus = "/proc/" + std::to_string(getpid()) + "/status";
  CoreOptions options;
  options.preExec = [&fifo, &parentStatus] {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (mount(fifo.c_str(), parentStatus.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    return 0;
  };
  CoreProcess core(stage, options);
  if (core.PreExecError() != 0) GTEST_SKIP() << "no private mount namespace here: " << strerror(core.PreExecError());
  ASSERT_TRUE(WaitUntil([&] { return BlockedInOpen(core.Pid()); }, kWaitLimit)) << core.Transcript();

  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Signal(SIGTERM)) << core.Transcript();
  EXPECT_EQ(core.StdoutRaw(), "");
  EXPECT_TRUE(ReadProbeTrace(stage, "witness.so").empty());
  EXPECT_FALSE(stage.FileExists("core.xml"));
}

TEST(StopSequenceTest, SignalWhileLoadingStillStartsThenStops) {
  StagedCore stage;
  stage.AddProbe("loading.so", "id=0x10000\nrelease=go\nload_hang=1\n");
  CoreProcess core(stage);
  ASSERT_TRUE(WaitForProbeEntry(stage, "loading.so", "Load", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  ASSERT_TRUE(core.WaitForSignalDelivered(SIGTERM, kWaitLimit));

  stage.WriteFile("go", "");
  EXPECT_TRUE(core.WaitForLine(kStarted, kWaitLimit)) << core.Transcript();
  EXPECT_TRUE(core.WaitForLine(kStopping, kWaitLimit)) << core.Transcript();
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(Lifecycle(stage, "loading.so"), kWholeLifecycle);
}

}  // namespace
