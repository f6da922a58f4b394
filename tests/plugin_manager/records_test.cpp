// The records a plug-in receives, byte for byte, as the probe dumps them at
// the entry of each call: sizes, versions, the values that are set and zeros
// everywhere else, padding included.
#include <cstring>
#include <map>

#include "tests/plugin_manager/plugin_fixture.h"

namespace dvrtest::plugin_manager {
namespace {

using RecordsTest = PluginManagerTest;

// Little-endian hex, as the probe writes it.
std::string U32(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, value >> 24);
  return text;
}
std::string U64(uint64_t value) { return U32(static_cast<uint32_t>(value)) + U32(static_cast<uint32_t>(value >> 32)); }
std::string Pointer(const void* pointer) { return U64(reinterpret_cast<uintptr_t>(pointer)); }
std::string Zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

struct Dumped {
  std::string in, out;
};

// "<Entry> in=<hex> out=<hex>" lines by entry name.
std::map<std::string, Dumped> Dumps(const std::vector<std::string>& lines) {
  std::map<std::string, Dumped> dumps;
  for (const std::string& line : lines) {
    const auto in = line.find(" in=");
    const auto out = line.find(" out=");
    if (in == std::string::npos || out == std::string::npos) continue;
    dumps[line.substr(0, in)] = {line.substr(in + 4, out - in - 4), line.substr(out + 5)};
  }
  return dumps;
}

TEST_F(RecordsTest, EveryRecordIsExactlyAsBuilt) {
  AddProbe("rec.so", "id=0x10000\ndump=1\nworker=1\nreader=1\nhold=0");
  Load();
  Open();
  StartReaders();
  ASSERT_TRUE(WaitForTrace("rec.so worker end"));
  ASSERT_TRUE(WaitForTrace("rec.so reader end"));
  Close();
  Unload();
  auto dumps = Dumps(TraceOf("rec.so"));

  const dvrcore* self = &core();
  const auto callback = &PluginEventCallback;
  void* callbackAddress;
  std::memcpy(&callbackAddress, &callback, sizeof callbackAddress);
  EXPECT_EQ(dumps["Load"].in, U32(24) + U32(3) + Pointer(self) + Pointer(callbackAddress));
  EXPECT_EQ(dumps["Load"].out, U32(112) + U32(2) + Zeros(104));
  EXPECT_EQ(dumps["Open"].in, U32(24) + U32(1) + Zeros(16));
  EXPECT_EQ(dumps["Open"].out, U32(16) + U32(1) + Zeros(8));
  // The worker's call: code 1 with a bare data header.
  EXPECT_EQ(dumps["IOCTL"].in, U32(40) + U32(1) + U32(1) + Zeros(4) + U32(8) + U32(1) + Zeros(16));
  EXPECT_EQ(dumps["IOCTL"].out, U32(28) + U32(1) + U32(1) + Zeros(8) + U32(8) + U32(1));
  // The reader's call: read flag 1, no length, no data, no request.
  EXPECT_EQ(dumps["Read"].in, U32(40) + U32(1) + Zeros(4) + "01" + Zeros(27));
  EXPECT_EQ(dumps["Read"].out, U32(32) + U32(1) + Zeros(24));
  EXPECT_EQ(dumps["Close"].in, U32(12) + U32(1) + Zeros(4));
  EXPECT_EQ(dumps["Close"].out, U32(12) + U32(1) + Zeros(4));
  EXPECT_EQ(dumps["Unload"].in, U32(8) + U32(1));
  EXPECT_EQ(dumps["Unload"].out, U32(12) + U32(1) + Zeros(4));
}

}  // namespace
}  // namespace dvrtest::plugin_manager
