// The plug-in manager inside the real executable: a staged core with probe
// plug-ins runs on a supervisor link until the test, playing the supervisor,
// sends the stop command. (A stop command rather than a signal: under
// ThreadSanitizer a signal caught by a plug-in thread that waits for Close is
// handled only when that wait ends.)
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/harness/harness.h"
#include "tests/plugin_manager/plugin_fixture.h"

namespace dvrtest::plugin_manager {
namespace {

// The trace lines of one entry, by file name, in order.
std::vector<std::string> Calls(const std::vector<std::string>& trace, const std::string& entry) {
  std::vector<std::string> calls;
  for (const std::string& line : trace) {
    const auto space = line.find(' ');
    if (line.substr(space + 1) == entry) calls.push_back(line.substr(0, space));
  }
  return calls;
}

TEST(PluginManagerIntegration, RealCoreLoadsOpensClosesAndUnloadsInItsOrders) {
  StagedCore stage;
  const fs::path trace = stage.ProbeTrace();
  stage.AddProbe("b.so", "id=0x20000\nsub5=0x1\nworker=1");
  stage.AddProbe("a.so", "id=0x10000\nsub5=0x10\nreader=1");
  stage.AddProbe("0.so", "id=0x30000\nsub5=0xFFFFFFFFFFFFFFFF", PluginDir::kProtected);
  stage.AddProbe("x-vomlet.so", "id=0x40000", PluginDir::kProtected);
  stage.AddProbe("first.so", "id=0x60000\nworker=1\nreader=1", PluginDir::kProtected);
  // The first candidate of all, with the core's own ID: refused, as the core
  // names itself before any plug-in loads.
  stage.AddProbe("a-vomlet.so", "id=0x80000000\nworker=1");
  std::ofstream(stage.Plugins() / "bad.so") << "not a shared object";

  CoreProcess core(stage, CoreOptions::WithSocket());
  ASSERT_TRUE(core.Ipc().SendIdentity("kestruned", "1.0"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto lines = ReadLines(trace);
        return std::count(lines.begin(), lines.end(), "first.so reader begin") == 1;
      },
      kWaitLimit));
  ASSERT_TRUE(core.Ipc().SendStop());
  ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  std::vector<std::string> loaded;
  bool badReported = false;
  bool coreIdRefused = false;
  for (const std::string& line : core.TextLines()) {
    const auto at = line.find("Core: Loaded plugin: ");
    if (at != std::string::npos) loaded.push_back(line.substr(at + 21));
    if (line.find("Core: Failed to load plugin 'bad.so': ") != std::string::npos) badReported = true;
    if (line.find("plugin a-vomlet.so ID 0x80000000 already loaded") != std::string::npos) coreIdRefused = true;
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"a-vomlet.so", "x-vomlet.so", "a.so", "b.so", "0.so", "first.so"}));
  EXPECT_TRUE(badReported) << core.Transcript();
  EXPECT_TRUE(coreIdRefused) << core.Transcript();

  const auto lines = ReadLines(trace);
  EXPECT_EQ(Calls(lines, "Open"), (std::vector<std::string>{"first.so", "x-vomlet.so", "a.so", "b.so", "0.so"}));
  const std::vector<std::string> closeOrder{"0.so", "a.so", "b.so", "first.so", "x-vomlet.so"};
  EXPECT_EQ(Calls(lines, "Close"), closeOrder);
  // The refused plug-in was unloaded at once, in the load pass.
  std::vector<std::string> unloadOrder{"a-vomlet.so"};
  unloadOrder.insert(unloadOrder.end(), closeOrder.begin(), closeOrder.end());
  EXPECT_EQ(Calls(lines, "Unload"), unloadOrder);
  auto readersEnded = Calls(lines, "reader end");
  std::sort(readersEnded.begin(), readersEnded.end());
  EXPECT_EQ(readersEnded, (std::vector<std::string>{"a.so", "first.so"}));
  for (const std::string& line : lines) EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
  // The refused plug-in got its Load call and only Unload after it, no worker thread either.
  std::vector<std::string> refused;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(refused),
               [](const std::string& line) { return line.rfind("a-vomlet.so ", 0) == 0; });
  EXPECT_EQ(refused, (std::vector<std::string>{"a-vomlet.so Load", "a-vomlet.so Unload"}));
}

}  // namespace
}  // namespace dvrtest::plugin_manager
