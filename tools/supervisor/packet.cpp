/*
 * Builds outgoing packets and describes received ones as text. Both directions rely on the same
 * layout, with header words at offsets 0, 4, 8 and 12 and the payload after them, so BuildPacket
 * and DescribePacket must change together.
 */
#include "packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dvrtools::supervisor {

namespace {

void PutWord(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t GetWord(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool Printable(const uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
  }
  return true;
}

std::string Payload(const uint8_t* bytes, std::size_t size) {
  // An empty payload counts as printable and gives an empty pair of quotes; a single byte outside
  // the range, such as a newline, turns the whole payload into hex.
  if (Printable(bytes, size)) {
    std::string text(1, '"');
    text.append(reinterpret_cast<const char*>(bytes), size);
    text.push_back('"');
    return text;
  }
  std::string hex = "hex:";
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

}  // namespace

std::vector<uint8_t> BuildPacket(uint32_t target, uint32_t command, uint32_t aux, const std::string& payload) {
  // At most 65536 - 16 = 65520 payload bytes are kept. The length word counts the header and the
  // kept bytes, so payload hi gives 18.
  const std::size_t payloadSize = std::min<std::size_t>(payload.size(), kMaxPacket - kHeaderSize);
  std::vector<uint8_t> packet(kHeaderSize + payloadSize);
  PutWord(&packet[0], static_cast<uint32_t>(packet.size()));
  PutWord(&packet[4], target);
  PutWord(&packet[8], command);
  PutWord(&packet[12], aux);
  std::memcpy(packet.data() + kHeaderSize, payload.data(), payloadSize);
  return packet;
}

std::string DescribePacket(const uint8_t* bytes, std::size_t size) {
  char line[160];
  // Fewer than 16 bytes cannot fill the four words, so they are all printed as payload.
  if (size < kHeaderSize) {
    std::snprintf(line, sizeof line, "short packet of %zu bytes: ", size);
    return line + Payload(bytes, size);
  }
  const uint32_t length = GetWord(bytes);
  std::snprintf(line, sizeof line, "packet length=%u target=0x%08x command=%u aux=%u ", length, GetWord(bytes + 4),
                GetWord(bytes + 8), GetWord(bytes + 12));
  std::string text = line;
  // length is what the sender wrote, size what arrived; the payload is measured by size, so a
  // differing length is only reported.
  if (length != size) text += "received=" + std::to_string(size) + " ";
  return text + "payload=" + Payload(bytes + kHeaderSize, size - kHeaderSize);
}

}  // namespace dvrtools::supervisor
