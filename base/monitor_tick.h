// When the monitor ticks: 100 ms after its timer is armed, the first time by
// the core's constructor and then at the end of every tick (so the period is
// counted from the end of a tick, not kept at a fixed rate). Any thread.
#ifndef DVRCORE_BASE_MONITOR_TICK_H
#define DVRCORE_BASE_MONITOR_TICK_H

#include <chrono>

namespace dvr {

// One period from now on the steady clock, saturating at its largest value.
std::chrono::steady_clock::time_point NextMonitorTick();

}  // namespace dvr

#endif  // DVRCORE_BASE_MONITOR_TICK_H
