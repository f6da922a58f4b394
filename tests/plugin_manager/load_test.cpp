// The load pass: order, candidates, refusals with their lines, levels, names,
// timing and the placing of ID 0x60000.
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/plugin_manager/plugin_fixture.h"

namespace dvrtest::plugin_manager {
namespace {

using LoadTest = PluginManagerTest;

std::vector<std::string> Loads(const std::vector<std::string>& trace) {
  std::vector<std::string> loads;
  for (const std::string& line : trace) {
    if (line.size() > 5 && line.compare(line.size() - 5, 5, " Load") == 0) loads.push_back(line);
  }
  return loads;
}

TEST_F(LoadTest, TokenFirstThenPluginsBeforeProtectedInByteOrder) {
  AddProbe("b.so", "id=0x20000");
  AddProbe("a.so", "id=0x10000");
  AddProbe("0.so", "id=0x30000", PluginDir::kProtected);
  AddProbe("x-vomlet.so", "id=0x40000", PluginDir::kProtected);
  Load();

  const std::vector<std::string> order{"x-vomlet.so", "a.so", "b.so", "0.so"};
  EXPECT_EQ(FileNames(), order);
  EXPECT_EQ(Loads(Trace()), (std::vector<std::string>{"x-vomlet.so Load", "a.so Load", "b.so Load", "0.so Load"}));
  std::vector<LogLine> expected;
  for (const std::string& name : order) expected.push_back({0, "Core: Loaded plugin: " + name});
  EXPECT_EQ(core().LinesFrom(CORE_SOURCE_ID), expected);
  // The order other threads see is the same.
  EXPECT_EQ(*table().Get(), table().Order());
}

TEST_F(LoadTest, NoDirectoriesNoPluginsNoLines) {
  fs::remove_all(stage.Plugins());
  fs::remove_all(stage.ProtectedPlugins());
  std::ofstream(stage.ProtectedPlugins()) << "a file where a directory should be";
  Load();
  FinishPasses();
  EXPECT_TRUE(table().Empty());
  EXPECT_TRUE(core().Lines().empty());
}

TEST_F(LoadTest, LinkedLibraryLoadsOtherNamesDoNot) {
  fs::copy_file(dvrtest::TestPlugin("probe"), stage.Root() / "real-library");
  fs::create_symlink(stage.Root() / "real-library", stage.Plugins() / "y.so");
  std::ofstream(stage.Plugins() / "y.so.conf") << "id=0x70000\ntrace=" << tracePath.string() << "\n";
  fs::create_symlink(stage.Root() / "missing", stage.Plugins() / "dangling.so");
  fs::create_directory(stage.Plugins() / "z.so");
  AddProbe("w.so.1", "id=0x80000");
  AddProbe("x.SO", "id=0x90000");
  AddProbe("libx.so.1", "id=0xA0000", PluginDir::kProtected);
  Load();

  EXPECT_EQ(FileNames(), std::vector<std::string>{"y.so"});
  EXPECT_EQ(core().LinesFrom(CORE_SOURCE_ID), (std::vector<LogLine>{{0, "Core: Loaded plugin: y.so"}}));
  EXPECT_EQ(DvrcoreTestAccess::sourceNames(core()).Get()->at(0x70000), "y");
  EXPECT_EQ(Trace(), std::vector<std::string>{"y.so Load"});
}

// Every refusal in one pass, in load order, with its exact line and level; the
// refused plug-ins ask for a worker thread and never get one, nor any call
// after Load but Unload where their Load succeeded (it stops the thread their
// Load started before the library goes), and their libraries are closed.
TEST_F(LoadTest, RefusalsAreLoggedAndLeaveNothingBehind) {
  std::ofstream(stage.Plugins() / "bad.so") << "not a shared object";
  AddProbe("dup.so", "id=0x50000");
  AddProbe("err7.so", "id=0x51000\nload_result=0\nload_error=7\nworker=1\nlogdefault=40");
  AddProbe("fail.so", "id=0x52000\nload_result=-4\nworker=1\nlogdefault=40");
  AddProbe("idx255.so", "id=0xFF0000\nworker=1");
  AddProbe("idx256.so", "id=0x1000000\nworker=1\nload_thread=1");
  const fs::path noLoad = stage.AddPlugin("pm_no_load", "noload.so");
  AddProbe("own-id.so", "id=0x80000000\nworker=1\nlogdefault=40\nload_thread=1");
  AddProbe("zero-id.so", "id=0\nworker=1\nlogdefault=40\nload_thread=1");
  const fs::path dupProtected =
      AddProbe("dup.so", "id=0x50000\nworker=1\nlogdefault=40\nload_thread=1", PluginDir::kProtected);
  // The accepted dup.so once more, through a link: the loader hands back the
  // library already loaded, whose plug-in must not be unloaded.
  fs::create_symlink(stage.Plugins() / "dup.so", stage.ProtectedPlugins() / "linked.so");
  Load();

  const auto& failed = DvrcoreTestAccess::failedPlugins(core());
  ASSERT_EQ(failed.size(), 1u);
  const std::string loaderText = failed.at("bad.so");
  EXPECT_NE(loaderText.find("bad.so"), std::string::npos) << loaderText;
  EXPECT_EQ(
      core().LinesFrom(CORE_SOURCE_ID),
      (std::vector<LogLine>{
          {100, "Core: Failed to load plugin 'bad.so': " + loaderText},
          {0, "Core: Loaded plugin: dup.so"},
          {0, "Core: Loaded plugin: err7.so"},
          {100, "plugin err7.so load returned 0 error 7"},
          {0, "Core: Loaded plugin: fail.so"},
          {100, "plugin fail.so load returned -4 error 0"},
          {0, "Core: Loaded plugin: idx255.so"},
          {0, "Core: Loaded plugin: idx256.so"},
          {100, "plugin idx256.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize to 0xfff"},
          {0, "Core: Loaded plugin: noload.so"},
          {100, "Core: Failed to load plugin: noload.so (missing symbol)"},
          {0, "Core: Loaded plugin: own-id.so"},
          {50, "plugin own-id.so ID 0x80000000 already loaded"},
          {0, "Core: Loaded plugin: zero-id.so"},
          {100, "plugin zero-id.so ID 0x00000000 is not a valid plug-in ID"},
          {0, "Core: Loaded plugin: dup.so"},
          {50, "plugin dup.so ID 0x00050000 already loaded"},
          {0, "Core: Loaded plugin: linked.so"},
          {50, "plugin linked.so ID 0x00050000 already loaded"},
      }));

  EXPECT_EQ(FileNames(), (std::vector<std::string>{"dup.so", "idx255.so"}));
  std::vector<uint64_t> named;
  for (const auto& [id, name] : *DvrcoreTestAccess::sourceNames(core()).Get()) named.push_back(id);
  EXPECT_EQ(named, (std::vector<uint64_t>{0x50000, 0xFF0000, CORE_SOURCE_ID}));
  // The refused ones' defaults (40, at indexes 0 and 5) were never stored.
  for (unsigned i = 0; i < LOG_LEVEL_ARRAY_SIZE; ++i) {
    EXPECT_EQ(DvrcoreTestAccess::logLevels(core())[i].load(), -1) << i;
    EXPECT_EQ(DvrcoreTestAccess::defaultLogLevels(core())[i].load(), -1) << i;
  }
  for (const char* name : {"err7.so", "fail.so", "idx256.so", "own-id.so", "zero-id.so"}) {
    EXPECT_FALSE(IsMapped(fs::canonical(stage.Plugins() / name))) << name;
  }
  EXPECT_FALSE(IsMapped(fs::canonical(noLoad)));
  EXPECT_FALSE(IsMapped(fs::canonical(dupProtected)));
  EXPECT_TRUE(IsMapped(fs::canonical(stage.Plugins() / "dup.so")));

  FinishPasses();
  for (const char* name : {"err7.so", "fail.so"}) {
    EXPECT_EQ(TraceOf(name), std::vector<std::string>{"Load"}) << name;
  }
  for (const char* name : {"idx256.so", "own-id.so", "zero-id.so"}) {
    EXPECT_EQ(TraceOf(name), (std::vector<std::string>{"Load", "Unload", "load thread end"})) << name;
  }
  // Both dup.so files were asked, and the first once more through the link;
  // only the first, which wants no worker, went on.
  EXPECT_EQ(TraceOf("dup.so"),
            (std::vector<std::string>{"Load", "Load", "Unload", "load thread end", "Load", "Open", "Close", "Unload"}));
  const auto accepted = TraceOf("idx255.so");
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), "worker begin"), accepted.end());
}

// Running as root, files and directories that anyone but root could change
// are refused before the loader touches them; the rest loads as usual.
TEST_F(LoadTest, RootRefusesPluginsThatOthersCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the rule holds for a core running as root";
  AddProbe("a.so", "id=0x10000");
  fs::permissions(AddProbe("group.so", "id=0x20000"), fs::perms::group_write, fs::perm_options::add);
  fs::permissions(AddProbe("others.so", "id=0x30000"), fs::perms::others_write, fs::perm_options::add);
  ASSERT_EQ(chown(AddProbe("owner.so", "id=0x40000").c_str(), 65534, 0), 0);
  AddProbe("p.so", "id=0x50000", PluginDir::kProtected);
  fs::permissions(stage.ProtectedPlugins(), fs::perms::all);
  Load();

  EXPECT_EQ(FileNames(), std::vector<std::string>{"a.so"});
  EXPECT_EQ(core().LinesFrom(CORE_SOURCE_ID),
            (std::vector<LogLine>{
                {100, "Core: Refused plugin directory '" + stage.ProtectedPlugins().string() +
                          "': writable by group or others (mode 0777)"},
                {0, "Core: Loaded plugin: a.so"},
                {100, "Core: Refused plugin 'group.so': writable by group or others (mode 0775)"},
                {100, "Core: Refused plugin 'others.so': writable by group or others (mode 0757)"},
                {100, "Core: Refused plugin 'owner.so': owned by uid 65534, not by root"},
            }));
  EXPECT_EQ(Trace(), std::vector<std::string>{"a.so Load"});
}

TEST_F(LoadTest, DefaultLevelsFillOnlyUnsetSlotsWithValidValues) {
  auto& levels = DvrcoreTestAccess::logLevels(core());
  auto& defaults = DvrcoreTestAccess::defaultLogLevels(core());
  levels[3] = 25;  // as a settings file would have configured them
  levels[10] = 0;
  struct Case {
    const char* file;
    unsigned index;
    int level;
    int8_t expectedLevel;
    int8_t expectedDefault;
  };
  const Case cases[] = {
      {"p03.so", 3, 50, 25, 50},                              // the configured level wins
      {"p04.so", 4, 50, 50, 50}, {"p05.so", 5, 0, -1, -1},    // 0: no default
      {"p06.so", 6, -1, -1, -1}, {"p07.so", 7, 101, -1, -1},  // out of range: ignored
      {"p08.so", 8, -2, -1, -1}, {"p09.so", 9, 100, 100, 100},
      {"p10.so", 10, 30, 0, 30},  // 0 is a configured level too
      {"p11.so", 11, 1, 1, 1},
  };
  for (const Case& c : cases) {
    AddProbe(c.file, "id=" + std::to_string(c.index << 16) + "\nlogdefault=" + std::to_string(c.level));
  }
  AddProbe("p255.so", "id=0xFF0000\nlogdefault=40");  // index 255 has no slot
  // IDs that differ only outside bits 16-27 both load and share slot 12: the
  // first default fills the level, the second replaces only the default.
  AddProbe("p12a.so", "id=0xC0000\nlogdefault=30");
  AddProbe("p12b.so", "id=0x10000C0005\nlogdefault=60");
  Load();

  ASSERT_EQ(table().Order().size(), std::size(cases) + 3);
  std::array<int8_t, LOG_LEVEL_ARRAY_SIZE> expectedLevels, expectedDefaults;
  expectedLevels.fill(-1);
  expectedDefaults.fill(-1);
  for (const Case& c : cases) {
    expectedLevels[c.index] = c.expectedLevel;
    expectedDefaults[c.index] = c.expectedDefault;
  }
  expectedLevels[12] = 30;
  expectedDefaults[12] = 60;
  for (unsigned i = 0; i < LOG_LEVEL_ARRAY_SIZE; ++i) {
    EXPECT_EQ(levels[i].load(), expectedLevels[i]) << "logLevels[" << i << "]";
    EXPECT_EQ(defaults[i].load(), expectedDefaults[i]) << "defaultLogLevels[" << i << "]";
  }
}

TEST_F(LoadTest, FirstIdGoesToTheFrontWhereverItLoads) {
  for (const char* name : {"a.so", "b.so", "c.so", "d.so"}) {
    AddProbe(name, "id=" + std::to_string((name[0] - 'a' + 1) << 16));
  }
  AddProbe("e.so", "id=0x60000");
  Load();
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"e.so", "a.so", "b.so", "c.so", "d.so"}));
  EXPECT_EQ(*table().Get(), table().Order());
  Open();
  std::vector<std::string> opens;
  for (const std::string& line : Trace()) {
    if (line.find(" Open") != std::string::npos) opens.push_back(line);
  }
  EXPECT_EQ(opens, (std::vector<std::string>{"e.so Open", "a.so Open", "b.so Open", "c.so Open", "d.so Open"}));
}

TEST_F(LoadTest, SourceNameIsTheLowerCasedStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"My.Plugin.so", "my.plugin"},
      {"LIBFOO.so", "libfoo"},
      {"\xC3\x84Z.so", "\xC3\x84z"},  // only ASCII letters change
  };
  uint64_t id = 0x10000;
  for (const auto& [file, name] : cases) AddProbe(file, "id=" + std::to_string(id++));
  Load();
  const auto names = DvrcoreTestAccess::sourceNames(core()).Get();
  id = 0x10000;
  for (const auto& [file, name] : cases) EXPECT_EQ(names->at(id++), name) << file;
}

TEST_F(LoadTest, LoadAndOpenTimesAreTruncatedMilliseconds) {
  AddProbe("a.so", "id=0x10000");
  AddProbe("b.so", "id=0x20000\nopen_result=5");
  core().SetClock(0, 2'999'999);  // every reading of the clock advances it by this
  Load();
  Open();
  for (const char* name : {"a.so", "b.so"}) {
    const PLUGININFO* plugin = Find(name);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->loadTimeMs, 2) << name;
    EXPECT_EQ(plugin->openTimeMs, 2) << name;
  }
  EXPECT_EQ(Find("a.so")->openCode, 0);
  EXPECT_EQ(Find("b.so")->openCode, 5);
}

}  // namespace
}  // namespace dvrtest::plugin_manager
