/*
 * Runs the plug-in passes of one core step by step and reads back what the plug-ins did. Each pass
 * method sets its flag and then calls the core through DvrcoreTestAccess; TearDown uses the flags
 * to run what is left before it destroys the core. Results come from the core's plug-in table, the
 * probes' trace file and the process's memory map.
 */
#include "tests/plugin_manager/plugin_fixture.h"

#include <algorithm>
#include <fstream>

#include "tests/harness/wait.h"

namespace dvrtest::plugin_manager {

// Compares the end of each maps line, where the path stands. The leading space makes the whole
// path match, so pass it absolute and with links resolved, as the kernel prints it.
bool IsMapped(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  std::string name(1, ' ');
  name += file.string();
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

void PluginManagerTest::SetUp() {
  tracePath = stage.ProbeTrace();
  // The open pass writes the status document into the working directory.
  previousDirectory_ = fs::current_path();
  fs::current_path(stage.WorkDir());
  core_ =
      std::make_unique<dvrtest::RecordingCore>(dvrtest::RecordingCore::Output::kRecord, stage.Executable().string());
  // What Initialize does first; the rest of it (privileges, socket) is not wanted here.
  DvrcoreTestAccess::sourceNames(*core_).Set(CORE_SOURCE_ID, "core");
}

void PluginManagerTest::TearDown() {
  if (loaded_) FinishPasses();
  core_.reset();
  fs::current_path(previousDirectory_);
}

std::vector<std::string> ReadLines(const fs::path& file) {
  // A file that cannot be opened gives an empty list, so a trace can be polled before it exists.
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

fs::path PluginManagerTest::AddProbe(std::string_view fileName, std::string_view config, PluginDir dir,
                                     std::string_view plugin) {
  return stage.AddProbe(fileName, config, dir, plugin);
}

void PluginManagerTest::Load() {
  // Set before the pass, so TearDown still finishes up if loading throws.
  loaded_ = true;
  DvrcoreTestAccess::LoadPlugins(*core_);
}

void PluginManagerTest::Open() {
  opened_ = true;
  DvrcoreTestAccess::OpenPlugins(*core_);
}

void PluginManagerTest::StartReaders() {
  readersStarted_ = true;
  DvrcoreTestAccess::StartReaderThreads(*core_);
}

void PluginManagerTest::Close() {
  closed_ = true;
  DvrcoreTestAccess::ClosePlugins(*core_);
}

void PluginManagerTest::Unload() {
  unloaded_ = true;
  DvrcoreTestAccess::UnloadPlugins(*core_);
}

// Each flag is checked on its own: after Load, Open, Close and Unload, only StartReaders still
// runs here, last. A second call does nothing.
void PluginManagerTest::FinishPasses() {
  if (!opened_) Open();
  if (!readersStarted_) StartReaders();
  if (!closed_) Close();
  if (!unloaded_) Unload();
}

std::vector<std::string> PluginManagerTest::FileNames() {
  std::vector<std::string> names;
  for (const PLUGININFO* plugin : table().Order()) names.push_back(plugin->fileName);
  return names;
}

const PLUGININFO* PluginManagerTest::Find(std::string_view fileName) {
  for (const PLUGININFO* plugin : table().Order()) {
    if (plugin->fileName == fileName) return plugin;
  }
  return nullptr;
}

std::vector<std::string> PluginManagerTest::Trace() const { return ReadLines(tracePath); }

std::vector<std::string> PluginManagerTest::TraceOf(std::string_view fileName) const {
  // The space ends the name, so "a.so" does not pick up lines of "a.so.1"; "rd.so request 77
  // begin" becomes "request 77 begin".
  std::string prefix(fileName);
  prefix += ' ';
  std::vector<std::string> lines;
  for (const std::string& line : Trace()) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

bool PluginManagerTest::WaitForTrace(const std::string& line) const {
  return dvrtest::WaitUntil(
      [&] {
        const auto lines = Trace();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      dvrtest::kWaitLimit);
}

}  // namespace dvrtest::plugin_manager
