// MetricsState: what the metrics plug-in has learnt about the running core:
// the plug-in table (from the plug-in status document), the levels and the
// throttling switch (from the latest core settings document), the throttling
// state (from the latest memory status document), and counts of the records
// delivered to it.
//
// Written on the core's main thread (Write and IOCTL code 2), read on the
// HTTP thread (Take); every member is guarded by mutex_, held only to update
// or copy.
#ifndef DVRCORE_PLUGINS_METRICS_STATE_H
#define DVRCORE_PLUGINS_METRICS_STATE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/common/plugin_table.h"

namespace dvrplugins::metrics {

struct Traffic {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// A copy of the state at one moment, for rendering.
struct Snapshot {
  double uptimeSeconds = 0;
  std::string coreVersion;
  std::string productFamily;
  std::vector<dvrplugins::PluginEntry> plugins;                // levels as in force at the latest settings document
  std::optional<bool> throttlingEnabled;                       // unknown until the first settings document
  std::optional<bool> throttled;                               // unknown until the first memory status document
  int64_t throttlingTime = 0;                                  // wall-clock seconds of that document
  std::map<std::pair<uint64_t, uint64_t>, Traffic> records;    // (source, class word)
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> logLines;  // (source, level)
  uint64_t overflow = 0;                                       // records not counted by series: the table was full
};

class MetricsState {
 public:
  // Series kept per table; a record that would add one more is counted in
  // Snapshot::overflow, so a source inventing IDs cannot grow us without end.
  static constexpr size_t kMaxSeries = 4096;

  MetricsState() : opened_(std::chrono::steady_clock::now()) {}

  // Main thread: one record delivered through Write.
  void OnRecord(uint64_t source, uint64_t eventClass, uint64_t eventType, uint64_t level, const char* data,
                size_t length);
  // Main thread: one configuration document offered through IOCTL code 2.
  void OnConfiguration(const char* data, size_t length);
  // Any thread.
  Snapshot Take() const;

 private:
  void ApplySettingsLocked(const char* data, size_t length);
  void ApplyMemoryStatusLocked(const char* data, size_t length);

  const std::chrono::steady_clock::time_point opened_;
  mutable std::mutex mutex_;
  Snapshot state_;                         // guarded by mutex_; uptimeSeconds unused
  std::map<unsigned, int> levels_;         // guarded by mutex_; index -> level in force
  std::map<unsigned, int> defaultLevels_;  // guarded by mutex_
};

}  // namespace dvrplugins::metrics

#endif  // DVRCORE_PLUGINS_METRICS_STATE_H
