// The monitor's outside figures and its remembered values, both held by the
// core object (its `monitorSeams` and `monitorState`).
//
// The monitor reads three things from outside the core: the allocator's count
// of allocated bytes, the machine's total memory with its machine name, and
// the wall clock. Each is reached through one plain function pointer in
// MonitorSeams, which starts out pointing at the real source. Tests replace a
// pointer with a function of their own before the I/O service thread runs the
// monitor; the core itself never changes them.
//
// MonitorState holds the two remembered values of the monitor. Both start as
// 0 and are read and written only by the monitor tick on the I/O service
// thread.
#ifndef DVRCORE_CORE_MONITOR_SEAMS_H
#define DVRCORE_CORE_MONITOR_SEAMS_H

#include <cstdint>
#include <string>

namespace dvr {

// Bytes the process has allocated and not freed. False: no figure available.
bool AllocatorAllocatedBytes(uint64_t* bytes);
// Total RAM in bytes (total RAM x memory unit) and the machine name from the
// system identification. False when either request fails.
bool SystemMemoryAndMachine(uint64_t* totalBytes, std::string* machine);
// The wall clock in whole seconds.
int64_t WallClockSeconds();

struct MonitorSeams {
  bool (*allocatedBytes)(uint64_t* bytes);
  bool (*systemMemory)(uint64_t* totalBytes, std::string* machine);
  int64_t (*wallSeconds)();
};

inline constexpr MonitorSeams kDefaultMonitorSeams{AllocatorAllocatedBytes, SystemMemoryAndMachine, WallClockSeconds};

struct MonitorState {
  uint64_t memoryLimit = 0;      // bytes; 0 until the first tick computes it
  int64_t previousTickTime = 0;  // wall-clock seconds of the previous tick; 0 before the first ends
};

}  // namespace dvr

#endif  // DVRCORE_CORE_MONITOR_SEAMS_H
