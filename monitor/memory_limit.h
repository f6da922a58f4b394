// The memory limit above which the monitor throttles video. Pure function,
// any thread.
#ifndef DVRCORE_MONITOR_MEMORY_LIMIT_H
#define DVRCORE_MONITOR_MEMORY_LIMIT_H

#include <cstdint>
#include <string_view>

namespace dvr {

inline constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// The limit for a machine with totalBytes of RAM and the given machine name:
// above 3 GiB of RAM, 3 GiB on "x86_64" and 2 GiB elsewhere; above 2 GiB,
// 2 GiB; otherwise all of the RAM.
constexpr uint64_t MemoryLimitFor(uint64_t totalBytes, std::string_view machine) {
  if (totalBytes > 3 * kGiB) return machine == "x86_64" ? 3 * kGiB : 2 * kGiB;
  if (totalBytes > 2 * kGiB) return 2 * kGiB;
  return totalBytes;
}

}  // namespace dvr

#endif  // DVRCORE_MONITOR_MEMORY_LIMIT_H
