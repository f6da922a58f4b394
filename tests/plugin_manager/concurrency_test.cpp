// Readers of the plug-in table on other threads while the load pass adds to
// it: worker threads of plug-ins loaded first raise requests (which walk the
// table and start request threads), log texts (which read the source names)
// and level queries (which read the level tables) without pause, and every
// later plug-in's Load waits until they have made progress, so the table and
// the names are published again and again under their feet. The passes that
// follow reorder the table and unload it while request threads may still run.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "tests/plugin_manager/plugin_fixture.h"

namespace dvrtest::plugin_manager {
namespace {

using ConcurrencyTest = PluginManagerTest;

constexpr int kLaterPlugins = 30;
constexpr int kRoundsPerLoad = 5;

uint64_t ReadCounter(const fs::path& path) {
  uint64_t value = 0;
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&value), sizeof value);
  return value;
}

TEST_F(ConcurrencyTest, WorkersRaiseEventsWhileLaterPluginsLoad) {
  const fs::path counter = stage.Root() / "counter";
  const std::string shared = "\ncounter=" + counter.string();
  AddProbe("00-stress.so", "id=0x10000\nworker=1\nstress=1" + shared);
  AddProbe("01-stress.so", "id=0x20000\nworker=1\nstress=1\nsub5=0x7" + shared);
  AddProbe("02-reads.so", "id=0x30000\nreader=1\nhold=0\nsub2=0x8");
  std::vector<std::string> expected{"00-stress.so", "01-stress.so", "02-reads.so"};
  for (int i = 0; i < kLaterPlugins; ++i) {
    char name[16];
    snprintf(name, sizeof name, "p%02d.so", i);
    // Every tenth one also reads the stress requests, so that request threads
    // start for plug-ins that were published a moment ago.
    const std::string reads = i % 10 == 0 ? "\nreader=1\nhold=0\nsub2=0x8" : "";
    AddProbe(name, "id=" + std::to_string((0x40 + i) << 16) + "\nawait=" + std::to_string(kRoundsPerLoad) +
                       "\nsub5=" + std::to_string(i) + reads + shared);
    expected.push_back(name);
  }

  Load();
  EXPECT_EQ(FileNames(), expected);
  EXPECT_GE(ReadCounter(counter), static_cast<uint64_t>(kLaterPlugins * kRoundsPerLoad));
  Open();
  StartReaders();
  Close();  // reorders the table while the workers still raise requests
  Unload();

  EXPECT_TRUE(table().Empty());
  for (const std::string& line : Trace()) EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
  const auto lines = core().Lines();
  const auto stressLines = std::count_if(lines.begin(), lines.end(),
                                         [](const LogLine& line) { return line.text.rfind("stress round ", 0) == 0; });
  EXPECT_GE(stressLines, kLaterPlugins * kRoundsPerLoad);
  const auto reads = TraceOf("02-reads.so");
  EXPECT_TRUE(
      std::any_of(reads.begin(), reads.end(), [](const std::string& line) { return line.rfind("request ", 0) == 0; }));
}

}  // namespace
}  // namespace dvrtest::plugin_manager
