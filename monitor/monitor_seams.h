// The monitor's outside figures and its process-wide state.
//
// The monitor reads three things from outside the core: the allocator's count
// of allocated bytes, the machine's total memory with its machine name, and
// the wall clock. Each is reached through one plain function pointer in
// monitorSeams, which starts out pointing at the real source (constant
// initialisation: nothing runs before main). Tests replace a pointer with a
// function of their own before the I/O service thread runs the monitor, and put
// the default back afterwards; the core itself never changes them.
//
// monitorState holds the two remembered values of the monitor. Both start as 0
// and are read and written only by the monitor tick on the I/O service thread
// (tests reset them between cases while no tick runs).
#ifndef DVRCORE_MONITOR_MONITOR_SEAMS_H
#define DVRCORE_MONITOR_MONITOR_SEAMS_H

#include <cstdint>
#include <string>

#include "base/thread_role.h"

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

inline constexpr MonitorSeams kDefaultMonitorSeams{AllocatorAllocatedBytes, SystemMemoryAndMachine,
                                                   WallClockSeconds};

// Read by the monitor on the I/O service thread; replaced only by tests.
extern MonitorSeams monitorSeams;

struct MonitorState {
  uint64_t memoryLimit = 0;      // bytes; 0 until the first tick computes it
  int64_t previousTickTime = 0;  // wall-clock seconds of the previous tick; 0 before the first ends
};

extern MonitorState monitorState GUARDED_BY(kIoThread);

}  // namespace dvr

#endif  // DVRCORE_MONITOR_MONITOR_SEAMS_H
