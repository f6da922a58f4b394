#include "base/monitor_tick.h"

namespace dvr {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// The steady clock's now + d, saturating at the largest time value.
std::chrono::steady_clock::time_point SaturatingFromNow(std::chrono::steady_clock::duration d) {
  const auto now = std::chrono::steady_clock::now();
  if (now > std::chrono::steady_clock::time_point::max() - d) return std::chrono::steady_clock::time_point::max();
  return now + d;
}

}  // namespace

std::chrono::steady_clock::time_point NextMonitorTick() { return SaturatingFromNow(kTickPeriod); }

}  // namespace dvr
