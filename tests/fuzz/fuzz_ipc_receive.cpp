// Fuzzes the supervisor link's receive path: arbitrary bytes arrive in
// arbitrary chunks, are reassembled into packets, the identity and stop
// commands are taken by the core and every other packet is routed to a fake
// plug-in table whose IOCTL entries record what they get.
//
// Input: a sequence of chunks, each a 2-byte little-endian size (size % 65536
// + 1 bytes) followed by that many bytes (fewer at the end of the input).
// One input is one session of the link: it ends with the link failing, which
// runs the disconnect path.
//
// Checked for every input: the fill count stays below 65536 between reads;
// every delivered packet starts at the front of the receive buffer, lies in
// it, has 16 <= length <= 65536 and its own length in its header, goes to the
// first plug-in of its index, and is never a stop or identity command; and the
// packets delivered are exactly those a plain model of the stream predicts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_core.h"
#include "tests/support/fake_plugin.h"

namespace {

using dvrtest::fuzz::Access;

struct Delivery {
  unsigned pluginIndex;  // the fake plug-in's position in the table
  std::string bytes;
  bool operator==(const Delivery&) const = default;
};

std::vector<Delivery> delivered;  // libFuzzer's thread and the core's calls from it

// The fake table: position -> (ID, has IOCTL, answer). Two plug-ins share
// index 1 (only the first may receive), index 9 has no IOCTL entry (its packets
// are taken and dropped), index 2 fails every call.
struct FakePluginRow {
  uint64_t id;
  bool hasIoctl;
  int32_t result;
};
constexpr FakePluginRow kFakes[] = {
    {0x10000, true, 0}, {0x10001, true, 0}, {0x20000, true, -3}, {0x90000, false, 0}, {0xFF0000, true, 0}};
constexpr std::size_t kFakeCount = sizeof kFakes / sizeof kFakes[0];

template <std::size_t Position>
int32_t RecordingIoctl(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  auto& buffer = Access::receiveBuffer(dvrtest::fuzz::Core());
  const auto* begin = buffer.data();
  const auto* packet = static_cast<const uint8_t*>(in->data.pointer);
  const uint32_t length = in->data.length;
  FUZZ_CHECK(in->code == IOCTL_IPC_PACKET && out->code == IOCTL_IPC_PACKET, "code %u", in->code);
  FUZZ_CHECK(packet == begin, "packet at offset %td", packet - begin);
  FUZZ_CHECK(length >= IPC_HEADER_SIZE && length <= IPC_MAX_PACKET, "length %u", length);
  FUZZ_CHECK(packet + length <= begin + buffer.size(), "packet beyond the buffer");
  _IpcPacketHeader header;
  memcpy(&header, packet, sizeof header);
  FUZZ_CHECK(header.length == length, "header length %u, delivered %u", header.length, length);
  FUZZ_CHECK(header.command != IPC_COMMAND_STOP, "a stop command reached a plug-in");
  FUZZ_CHECK(header.command != IPC_COMMAND_IDENTITY || length == IPC_HEADER_SIZE, "an identity reached a plug-in");
  delivered.push_back({Position, std::string(reinterpret_cast<const char*>(packet), length)});
  if (kFakes[Position].result != 0) out->error = 5;
  return kFakes[Position].result;
}

template <std::size_t... Positions>
void AddFakes(dvrcore& core, std::index_sequence<Positions...>) {
  (
      [&core] {
        auto plugin = dvrtest::FakePlugin(kFakes[Positions].id, "fake" + std::to_string(Positions) + ".so");
        if (kFakes[Positions].hasIoctl) plugin->IOCTL = RecordingIoctl<Positions>;
        dvrtest::Install(core, std::move(plugin));
      }(),
      ...);
}

// The model: the stream cut into packets by their length fields, a bad length
// dropping everything held, each routed to the first fake of its index.
class StreamModel {
 public:
  void Take(const uint8_t* bytes, std::size_t size) {
    held_.append(reinterpret_cast<const char*>(bytes), size);
    while (held_.size() >= IPC_HEADER_SIZE) {
      _IpcPacketHeader header;
      memcpy(&header, held_.data(), sizeof header);
      if (header.length < IPC_HEADER_SIZE || header.length > IPC_MAX_PACKET) {
        held_.clear();
        break;
      }
      if (held_.size() < header.length) break;
      const bool core = header.command == IPC_COMMAND_STOP ||
                        (header.command == IPC_COMMAND_IDENTITY && header.length > IPC_HEADER_SIZE);
      if (!core) Route(header.target >> 20, held_.substr(0, header.length));
      held_.erase(0, header.length);
    }
  }
  std::size_t Held() const { return held_.size(); }
  std::vector<Delivery> expected;

 private:
  void Route(unsigned index, std::string packet) {
    for (std::size_t position = 0; position < kFakeCount; ++position) {
      if (PLUGIN_INDEX(kFakes[position].id) != index) continue;
      if (kFakes[position].hasIoctl) expected.push_back({static_cast<unsigned>(position), std::move(packet)});
      return;
    }
  }
  std::string held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  dvrcore& core = dvrtest::fuzz::Core();
  static const bool tableBuilt = [&core] {
    // Log lines of the receive path stay below the gate: nothing is queued.
    Access::logLevels(core)[0].store(100);
    AddFakes(core, std::make_index_sequence<kFakeCount>());
    return true;
  }();
  (void)tableBuilt;

  // A fresh session: an open socket (whose peer never writes, so the reads
  // the core posts stay pending) and an empty buffer.
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0, "socketpair");
  Access::ipcSocket(core).assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[0]);
  Access::ipcOpen(core).store(true);
  Access::receiveFill(core) = 0;
  Access::stopRequested(core).store(false);
  delivered.clear();
  StreamModel model;
  // As at start: the first read is posted before anything arrives.
  Access::ReadIpc(core);

  auto& buffer = Access::receiveBuffer(core);
  auto& fill = Access::receiveFill(core);
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t chunk = (static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8) + 1;
    at += 2;
    chunk = std::min(chunk, size - at);
    FUZZ_CHECK(fill < buffer.size(), "fill %llu before a read", static_cast<unsigned long long>(fill));
    // A read never brings more than the free tail it was offered.
    chunk = std::min<std::size_t>(chunk, buffer.size() - fill);
    if (chunk == 0) break;
    memcpy(buffer.data() + fill, data + at, chunk);
    model.Take(data + at, chunk);
    at += chunk;
    Access::OnIpcRead(core, boost::system::error_code(), chunk);
    FUZZ_CHECK(fill <= buffer.size(), "fill %llu", static_cast<unsigned long long>(fill));
    FUZZ_CHECK(fill == model.Held(), "fill %llu, model holds %zu", static_cast<unsigned long long>(fill), model.Held());
  }
  FUZZ_CHECK(delivered == model.expected, "%zu packets delivered, %zu expected", delivered.size(),
             model.expected.size());

  // The session ends with the link failing: the pending reads complete as
  // cancelled and the first runs the disconnect path, which closes the socket.
  auto& io = Access::ioService(core);
  Access::ipcSocket(core).cancel();
  io.restart();
  io.poll();
  FUZZ_CHECK(!Access::ipcSocket(core).is_open(), "the socket stayed open after the disconnect");
  FUZZ_CHECK(Access::stopRequested(core).load() && Access::supervisorDisconnected(core).load(), "no stop");
  Access::supervisorDisconnected(core).store(false);
  close(pair[1]);
  Access::DiscardQueuedEvents(core);
  return 0;
}
