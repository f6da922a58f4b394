// The plug-in manager's in-process fixture: a staged directory (the shared
// harness's StagedCore) holding copies of the test plug-ins, and one dvrcore
// whose executable path points into it. The test drives the passes itself;
// TearDown runs the ones still due, so no plug-in thread outlives the core.
// The core is the kit's RecordingCore: its log lines are kept and its clock
// can be stepped.
//
// The probe plug-ins (tests/plugins/probe.c) append their trace lines,
// "<file name> <what>", to one trace file of the stage, so the order of calls
// across plug-ins can be read back. Test thread only, except where noted.
#ifndef DVRCORE_TESTS_PLUGIN_MANAGER_PLUGIN_FIXTURE_H
#define DVRCORE_TESTS_PLUGIN_MANAGER_PLUGIN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/staged_core.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace dvrtest::plugin_manager {

namespace fs = std::filesystem;
using dvrtest::PluginDir;

using LogLine = dvrtest::LevelText;

// The lines of a trace file.
std::vector<std::string> ReadLines(const fs::path& file);

// True when the file is mapped into this process (a library not yet closed).
bool IsMapped(const fs::path& file);

class PluginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The stage's AddProbe: the probe's configuration beside it, its trace in the stage's.
  fs::path AddProbe(std::string_view fileName, std::string_view config, PluginDir dir = PluginDir::kPlugins,
                    std::string_view plugin = "probe");

  void Load();
  void Open();
  void StartReaders();
  void Close();
  void Unload();
  // Every pass from Open on that has not run yet.
  void FinishPasses();

  dvrtest::RecordingCore& core() { return *core_; }
  dvr::PluginTable& table() { return DvrcoreTestAccess::loadedPlugins(*core_); }
  // File names in the current plug-in order.
  std::vector<std::string> FileNames();
  const PLUGININFO* Find(std::string_view fileName);

  // The whole trace, and the lines of one plug-in without their file name.
  std::vector<std::string> Trace() const;
  std::vector<std::string> TraceOf(std::string_view fileName) const;
  // Waits (bounded) until the trace holds `line` in full.
  bool WaitForTrace(const std::string& line) const;

  dvrtest::StagedCore stage;
  fs::path tracePath;

 private:
  std::unique_ptr<dvrtest::RecordingCore> core_;
  fs::path previousDirectory_;
  bool loaded_ = false, opened_ = false, readersStarted_ = false, closed_ = false, unloaded_ = false;
};

}  // namespace dvrtest::plugin_manager

#endif  // DVRCORE_TESTS_PLUGIN_MANAGER_PLUGIN_FIXTURE_H
