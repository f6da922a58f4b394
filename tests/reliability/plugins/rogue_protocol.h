// What the rogue plug-in (rogue_plugin.cpp) and its test agree on. Plain data.
#ifndef DVRCORE_TESTS_RELIABILITY_PLUGINS_ROGUE_PROTOCOL_H
#define DVRCORE_TESTS_RELIABILITY_PLUGINS_ROGUE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace dvrtest::rogue {

inline constexpr uint64_t kId = 0x410000;
// The huge message: three whole socket packets and a short rest.
inline constexpr std::size_t kHugeBytes = 3 * 65536 + 1234;
inline constexpr uint32_t kHugeCommand = 300;  // no header: the pattern from byte 0
inline constexpr uint32_t kLoadCommand = 301;
inline constexpr uint32_t kCloseCommand = 302;
inline constexpr uint32_t kAfterCloseCommand = 303;
inline constexpr int kAfterCloseMs = 300;

inline uint8_t PatternByte(std::size_t i) { return static_cast<uint8_t>(i * 7); }

}  // namespace dvrtest::rogue

#endif  // DVRCORE_TESTS_RELIABILITY_PLUGINS_ROGUE_PROTOCOL_H
