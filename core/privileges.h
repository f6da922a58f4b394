// Privilege reduction: the file-creation mask, the switch to the supervising
// daemon's user and groups, and the capability sets. Main thread only.
#ifndef DVRCORE_CORE_PRIVILEGES_H
#define DVRCORE_CORE_PRIVILEGES_H

#include <cstdint>

namespace dvr {

// Network administration, raw network and raw I/O: kept at initialisation.
inline constexpr uint32_t kCapabilitiesAtInit = 0x23000;
// Network administration and raw network: kept once the plug-ins are open.
inline constexpr uint32_t kCapabilitiesAfterOpen = 0x3000;

// Sets the calling thread's effective and permitted sets to exactly `mask` and
// its inheritable set to empty; logs "capset failed: %s" at level 50 on failure.
void SetCapabilities(uint32_t mask);

}  // namespace dvr

#endif  // DVRCORE_CORE_PRIVILEGES_H
