// The open, close and unload passes and the plug-in threads.
#include <dlfcn.h>

#include <algorithm>

#include "tests/plugin_manager/plugin_fixture.h"

namespace dvrtest::plugin_manager {
namespace {

using LifecycleTest = PluginManagerTest;

// The trace lines that end in " <entry>", in order.
std::vector<std::string> Calls(const std::vector<std::string>& trace, const std::string& entry) {
  std::vector<std::string> calls;
  const std::string suffix = " " + entry;
  for (const std::string& line : trace) {
    if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      calls.push_back(line.substr(0, line.size() - suffix.size()));
    }
  }
  return calls;
}

// True when every one of `expected` is in `lines`, in this order.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto from = lines.begin();
  for (const std::string& line : expected) {
    const auto found = std::find(from, lines.end(), line);
    if (found == lines.end()) {
      return ::testing::AssertionFailure()
             << "\"" << line << "\" missing or out of order in " << ::testing::PrintToString(lines);
    }
    from = found + 1;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(LifecycleTest, CloseAndUnloadLargestCloseKeyFirstStably) {
  AddProbe("a.so", "id=0x10000\nsub5=0x1");
  AddProbe("b.so", "id=0x20000\nsub5=0xFFFFFFFFFFFFFFFF");
  AddProbe("c.so", "id=0x30000\nsub5=0x10");
  AddProbe("d.so", "id=0x40000\nsub5=0x10");
  Load();
  Open();
  core().ClearLines();
  Close();
  const std::vector<std::string> order{"b.so", "c.so", "d.so", "a.so"};
  EXPECT_EQ(FileNames(), order);
  EXPECT_EQ(*table().Get(), table().Order());
  EXPECT_EQ(Calls(Trace(), "Close"), order);
  Unload();
  EXPECT_EQ(Calls(Trace(), "Unload"), order);
  EXPECT_TRUE(table().Empty());
  EXPECT_TRUE(table().Get()->empty());
  EXPECT_TRUE(core().LinesFrom(CORE_SOURCE_ID).empty());
}

TEST_F(LifecycleTest, FailuresAreReportedAndThePassesGoOn) {
  std::vector<fs::path> paths{
      AddProbe("c.so", "id=0x10000\nclose_result=0\nclose_error=3"),
      AddProbe("n.so", "id=0x20000\nclose_result=-1"),
      AddProbe("o.so", "id=0x30000\nopen_result=5"),
      AddProbe("u.so", "id=0x40000\nunload_result=2"),
      AddProbe("v.so", "id=0x50000\nunload_result=0\nunload_error=9"),
  };
  for (fs::path& path : paths) path = fs::canonical(path);
  Load();
  core().ClearLines();
  Open();
  EXPECT_TRUE(core().Lines().empty());  // a failing Open is only recorded
  EXPECT_EQ(Find("o.so")->openCode, 5);

  Close();
  EXPECT_EQ(core().LinesFrom(CORE_SOURCE_ID), (std::vector<LogLine>{{0, "plugin c.so close returned 0 error 3"},
                                                                    {0, "plugin n.so close returned -1 error 0"}}));
  core().ClearLines();
  Unload();
  EXPECT_EQ(core().LinesFrom(CORE_SOURCE_ID), (std::vector<LogLine>{{0, "plugin u.so unload returned 2 error 0"},
                                                                    {0, "plugin v.so unload returned 0 error 9"}}));
  EXPECT_EQ(TraceOf("o.so"), (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
  for (const fs::path& path : paths) EXPECT_FALSE(IsMapped(path)) << path;  // closed all the same
}

TEST_F(LifecycleTest, KeepMappedIdStaysMappedAfterUnload) {
  const fs::path keep = fs::canonical(AddProbe("keep.so", "id=0x470000"));
  const fs::path gone = fs::canonical(AddProbe("gone.so", "id=0x480000"));
  Load();
  ASSERT_TRUE(IsMapped(keep));
  ASSERT_TRUE(IsMapped(gone));
  FinishPasses();
  EXPECT_EQ(Calls(Trace(), "Unload").size(), 2u);
  EXPECT_TRUE(IsMapped(keep));
  EXPECT_FALSE(IsMapped(gone));
  void* handle = dlopen(keep.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  if (handle != nullptr) dlclose(handle);
  EXPECT_EQ(dlopen(gone.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(LifecycleTest, ThreadsRunFromLoadAndOpenAndAreJoinedBeforeUnload) {
  AddProbe("both.so", "id=0x10000\nworker=1\nreader=1");
  AddProbe("failed-open.so", "id=0x20000\nreader=1\nopen_result=5");
  AddProbe("quick.so", "id=0x30000\nworker=1\nhold=0");
  Load();
  // The worker runs before Open (it is only waited for, not required to wait).
  ASSERT_TRUE(WaitForTrace("both.so worker begin"));
  ASSERT_TRUE(WaitForTrace("quick.so worker end"));
  dvr::kMainThread.AssertOnRole();  // the test's thread runs the passes: it reads the thread objects
  EXPECT_TRUE(Find("both.so")->workerThread.joinable());
  EXPECT_FALSE(Find("failed-open.so")->workerThread.joinable());
  Open();
  EXPECT_FALSE(Find("both.so")->readerThread.joinable());
  StartReaders();
  ASSERT_TRUE(WaitForTrace("both.so reader begin"));
  ASSERT_TRUE(WaitForTrace("failed-open.so reader begin"));  // Open failed, the reader still comes
  EXPECT_FALSE(Find("quick.so")->readerThread.joinable());
  Close();
  Unload();

  const auto both = TraceOf("both.so");
  EXPECT_TRUE(InOrder(both, {"Load", "worker begin", "Open", "reader begin", "Close", "reader end", "Unload"}));
  EXPECT_TRUE(InOrder(both, {"Close", "worker end", "Unload"}));
  EXPECT_EQ(both.back(), "Unload");
  EXPECT_TRUE(InOrder(TraceOf("failed-open.so"), {"Open", "reader begin", "Close", "reader end", "Unload"}));
  EXPECT_TRUE(InOrder(TraceOf("quick.so"), {"worker begin", "worker end", "Open", "Close", "Unload"}));
  for (const std::string& line : Trace()) EXPECT_EQ(line.find("timeout"), std::string::npos) << line;
}

// A library that exports only Load: every other call is skipped as if it had
// succeeded, and the threads it asks for are not started.
TEST_F(LifecycleTest, MissingEntryPointsAreNeverCalled) {
  const fs::path path = fs::canonical(
      AddProbe("only.so", "id=0x10000\nworker=1\nreader=1\nwrite=1", PluginDir::kPlugins, "probe_minimal"));
  core().SetClock(0, 5'000'000);
  Load();
  ASSERT_EQ(FileNames(), std::vector<std::string>{"only.so"});
  const PLUGININFO* only = Find("only.so");
  dvr::kMainThread.AssertOnRole();  // the test's thread runs the passes: it reads the thread objects
  EXPECT_FALSE(only->workerThread.joinable());
  Open();
  EXPECT_EQ(only->openCode, 0);
  EXPECT_EQ(only->openTimeMs, 0);
  StartReaders();
  EXPECT_FALSE(only->readerThread.joinable());
  Close();
  Unload();
  EXPECT_EQ(core().LinesFrom(CORE_SOURCE_ID), (std::vector<LogLine>{{0, "Core: Loaded plugin: only.so"}}));
  EXPECT_EQ(Trace(), std::vector<std::string>{"only.so Load"});
  EXPECT_FALSE(IsMapped(path));
}

// A request thread still inside Read keeps its plug-in loaded: Unload comes
// only after that Read has returned.
TEST_F(LifecycleTest, UnloadWaitsForRequestThreadsInsideRead) {
  AddProbe("rd.so", "id=0x10000\nreader=1\nhold=0\nsub2=0xFFFFFFFFFFFFFFFF\nread_linger_ms=300");
  Load();
  Open();
  StartReaders();

  _EventParmsIn request{};
  request.size = sizeof request;
  request.version = 1;
  request.request = 77;
  request.eventClass = EVENT_CLASS_4;
  _EventParmsOut out{sizeof out, 1, -5};
  PluginEventCallback(&request, &out);
  EXPECT_EQ(out.result, 0);
  ASSERT_TRUE(WaitForTrace("rd.so request 77 begin"));

  Close();  // lets the Read go on; it lingers a while before it returns
  Unload();
  const auto lines = TraceOf("rd.so");
  EXPECT_TRUE(InOrder(lines, {"request 77 begin", "Close", "request 77 end", "Unload"}));
  EXPECT_EQ(lines.back(), "Unload");
}

}  // namespace
}  // namespace dvrtest::plugin_manager
