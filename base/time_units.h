// Units of time shared across the core. Constants only; any thread.
#ifndef DVRCORE_BASE_TIME_UNITS_H
#define DVRCORE_BASE_TIME_UNITS_H

#include <cstdint>

namespace dvr {

// dvrcore::Now() counts nanoseconds; the plug-in passes keep the times they
// measure (loadTimeMs, openTimeMs) in milliseconds.
inline constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

}  // namespace dvr

#endif  // DVRCORE_BASE_TIME_UNITS_H
