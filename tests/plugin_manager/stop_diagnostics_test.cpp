// What the real core tells about its threads and its stop: every thread it
// runs carries a name (the core's own, and each plug-in's after the plug-in),
// and a stop held up by a plug-in logs, every 5 seconds, which plug-in it
// waits for and why, without changing the stop itself.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/harness/harness.h"
#include "tests/plugin_manager/plugin_fixture.h"

namespace dvrtest::plugin_manager {
namespace {

// The names of every thread of process `pid`.
std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end; !error && task != end;
       task.increment(error)) {
    std::string name;
    if (std::getline(std::ifstream(task->path() / "comm"), name)) names.insert(name);
  }
  return names;
}

TEST(StopDiagnostics, EveryThreadIsNamedAfterTheCoreOrItsPlugin) {
  StagedCore stage;
  const fs::path trace = stage.ProbeTrace();
  // reads.so reads requests, and its request threads stay until Close; the
  // long-named plug-in's worker raises a request every 200 ms.
  stage.AddProbe("reads.so", "id=0x10000\nworker=1\nreader=1\nsub2=0xFFFFFFFFFFFFFFFF\nread_linger_ms=1");
  stage.AddProbe("a-very-long-plugin-name.so", "id=0x20000\nworker=1\nstress=1");
  CoreProcess core(stage);
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();

  const std::set<std::string> expected{"dvrcore", "dvrcore-io", "w:reads", "r:reads", "q:reads", "w:a-very-long-p"};
  std::set<std::string> names;
  EXPECT_TRUE(WaitUntil(
      [&] {
        names = ThreadNames(core.Pid());
        return std::includes(names.begin(), names.end(), expected.begin(), expected.end());
      },
      kWaitLimit))
      << "missing among: " << [&] {
           std::string all;
           for (const std::string& name : names) all += " " + name;
           return all;
         }();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
}

struct HangCase {
  const char* name;
  const char* config;  // added to the plug-in's configuration
  const char* awaited;
};

void PrintTo(const HangCase& c, std::ostream* out) { *out << c.name; }

class StopHang : public testing::TestWithParam<HangCase> {};

// The plug-in holds the stop up until the test, having seen the line, lets
// it go; the stop then ends as usual.
TEST_P(StopHang, IsReportedEveryFiveSecondsNamingThePlugin) {
  StagedCore stage;
  const fs::path trace = stage.ProbeTrace();
  const fs::path release = stage.Root() / "release";
  stage.AddProbe("hangs.so", "id=0x240000\nrelease=" + release.string() + "\n" + GetParam().config);
  CoreProcess core(stage);
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  // A signal can wait long for a thread of a ThreadSanitizer build to take
  // it; the core takes only the first one, so it is sent again until the
  // stop has begun.
  ASSERT_TRUE(WaitUntil(
      [&] {
        core.Signal(SIGTERM);
        return core.WaitForLine("stopping core version", std::chrono::seconds(2)).has_value();
      },
      kWaitLimit))
      << core.Transcript();

  const std::string line =
      std::string("stop still waiting after 5 seconds for plugin 36 00240000 hangs to ") + GetParam().awaited;
  const std::optional<std::string> waiting = core.WaitForLine(line, kWaitLimit);
  std::ofstream(release.string()) << "go\n";
  ASSERT_TRUE(waiting) << core.Transcript();
  EXPECT_EQ(waiting->rfind("\033[33m", 0), 0u) << "level 50: " << *waiting;
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  const std::vector<std::string> calls = ReadLines(trace);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hangs.so Unload"), calls.end());
  for (const std::string& call : calls) EXPECT_EQ(call.find("timeout"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(Waits, StopHang,
                         testing::Values(HangCase{"close", "close_hang=1", "return from Close"},
                                         HangCase{"worker", "worker=1\nworker_hang=1", "end its worker thread"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace dvrtest::plugin_manager
