// Supervisor packets as the stand-in supervisor builds and prints them: a
// 16-byte header of four host-order 32-bit words (length, target, command,
// aux) followed by the payload. Pure functions, any thread.
#ifndef DVRCORE_TOOLS_SUPERVISOR_PACKET_H
#define DVRCORE_TOOLS_SUPERVISOR_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvrtools::supervisor {

inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kMaxPacket = 65536;
inline constexpr uint32_t kCommandIdentity = 7;
inline constexpr uint32_t kCommandStop = 8;

// The target word that names plug-in index `index` (bits 20-31).
inline uint32_t TargetForIndex(uint32_t index) { return (index & 0xFFFu) << 20; }

// A whole packet; the payload is cut to fit kMaxPacket.
std::vector<uint8_t> BuildPacket(uint32_t target, uint32_t command, uint32_t aux, const std::string& payload);

// One line (without newline) describing `size` received bytes.
std::string DescribePacket(const uint8_t* bytes, std::size_t size);

}  // namespace dvrtools::supervisor

#endif  // DVRCORE_TOOLS_SUPERVISOR_PACKET_H
