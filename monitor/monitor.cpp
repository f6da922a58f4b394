// The monitor tick and the throttled state. Everything here runs on the I/O
// service thread: the tick is the completion handler of the wait on
// monitorTimer, so monitorState and lowMemorySince need no lock (they carry the
// I/O service thread's role, dvr::kIoThread); throttled is
// atomic because the event entry reads it on other threads.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/monitor_tick.h"
#include "core/dvrcore.h"
#include "core/monitor_seams.h"
#include "monitor/memory_limit.h"

namespace {

// The hold-off before memory counts as ok again, on the steady clock of Now().
constexpr int64_t kLowMemoryHoldOffNs = 60'000'000'000;
constexpr int64_t kNeverLow = INT64_MAX;  // lowMemorySince while memory is not low

uint64_t ComputeMemoryLimit(const dvr::MonitorSeams& seams) {
  uint64_t totalBytes = 0;
  std::string machine;
  if (!seams.systemMemory(&totalBytes, &machine)) return 2 * dvr::kGiB;
  return dvr::MemoryLimitFor(totalBytes, machine);
}

}  // namespace

void dvrcore::OnMonitorTimer(const boost::system::error_code& error) {
  // A cancelled wait (the stop sequence) ends the monitor: no new wait.
  dvr::kIoThread.AssertOnRole();
  if (error) return;
  dvr::MonitorState& state = monitorState;

  if (state.memoryLimit == 0) state.memoryLimit = ComputeMemoryLimit(monitorSeams);

  const int64_t now = monitorSeams.wallSeconds();
  if (state.previousTickTime != 0) {
    const auto change = static_cast<int32_t>(now - state.previousTickTime);
    if (change > 1 || change < -1) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "system time changed by %d seconds", change);
    }
  } else if (throttlingEnabled) {
    PublishMemoryStatus();  // the first tick announces the starting state
  }

  // The clock has whole seconds, so memory is checked at most once a second
  // although the tick comes every 100 ms.
  if (throttlingEnabled && now != state.previousTickTime) {
    uint64_t allocated = 0;
    if (monitorSeams.allocatedBytes(&allocated)) SetMemoryLow(allocated > state.memoryLimit);
  }
  state.previousTickTime = now;

  // 100 ms from the end of this tick, not a fixed rate.
  monitorTimer.expires_at(dvr::NextMonitorTick());
  monitorTimer.async_wait([this](const boost::system::error_code& next) { OnMonitorTimer(next); });
}

void dvrcore::SetMemoryLow(bool low) {
  const int64_t t = Now();
  // Video admission follows every verdict at once; only the announcements
  // below wait out the hold-off.
  throttled.store(low);
  if (low) {
    if (lowMemorySince == kNeverLow) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "available system memory is low, throttling video");
      PublishMemoryStatus();
    }
    lowMemorySince = t;  // the time of the latest low verdict
    return;
  }
  // Also true while memory has never been low (lowMemorySince at its largest).
  if (t - kLowMemoryHoldOffNs < lowMemorySince) return;
  dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "available system memory ok, not throttling video");
  PublishMemoryStatus();
  lowMemorySince = kNeverLow;
}
