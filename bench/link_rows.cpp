// Rows (f) and (g): the supervisor link, end to end. The program side is the
// real executable, staged with the bench_link plug-in and driven by this
// process as its supervisor; the baseline side is a forked process on a fresh
// socketpair(AF_UNIX, SOCK_SEQPACKET) that answers the same packets with one
// blocking call per packet. The batches below are the same code for both.
#include <sched.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/link_protocol.h"
#include "bench/rows.h"
#include "bench/staging.h"

namespace dvrbench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIterations = 3;  // batches per repetition

double SecondsSince(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

std::vector<uint8_t> CountsPacket(uint32_t target, uint32_t command, uint32_t count, uint32_t value) {
  std::vector<uint8_t> packet = Packet(target, command, 0, sizeof(BenchLinkCounts));
  const BenchLinkCounts counts{count, value};
  std::memcpy(packet.data() + IPC_HEADER_SIZE, &counts, sizeof counts);
  return packet;
}

BenchLinkCounts CountsOf(const std::vector<uint8_t>& packet) {
  BenchLinkCounts counts{};
  std::memcpy(&counts, packet.data() + IPC_HEADER_SIZE, sizeof counts);
  return counts;
}

uint32_t CommandOf(const std::vector<uint8_t>& packet) {
  _IpcPacketHeader header;
  std::memcpy(&header, packet.data(), sizeof header);
  return header.command;
}

// --- batches: "" when the batch passed -------------------------------------

// `count` SINK packets of `length` bytes, then the peer's REPORT.
std::string SinkBatch(int link, uint32_t target, uint32_t length, uint32_t count, double& seconds) {
  std::vector<uint8_t> packet = Packet(target, BENCH_CMD_SINK, 0, length - IPC_HEADER_SIZE);
  const std::vector<uint8_t> arm = CountsPacket(target, BENCH_CMD_ARM, count, length);
  std::vector<uint8_t> reply(IPC_MAX_PACKET);
  auto* header = reinterpret_cast<_IpcPacketHeader*>(packet.data());
  const auto started = Clock::now();
  if (!SendPacket(link, arm.data(), arm.size())) return "send failed";
  for (uint32_t sequence = 0; sequence < count; ++sequence) {
    header->aux = sequence;
    if (length > IPC_HEADER_SIZE) packet[IPC_HEADER_SIZE] = packet[length - 1] = static_cast<uint8_t>(sequence);
    if (!SendPacket(link, packet.data(), packet.size())) return "send failed";
  }
  const long got = ReceivePacket(link, reply);
  seconds = SecondsSince(started);
  if (got != IPC_HEADER_SIZE + static_cast<long>(sizeof(BenchLinkCounts)) || CommandOf(reply) != BENCH_CMD_REPORT) {
    return "no report from the peer";
  }
  const BenchLinkCounts counts = CountsOf(reply);
  if (counts.count != count || counts.value != 0) {
    return "peer saw " + std::to_string(counts.count) + " packets, " + std::to_string(counts.value) + " wrong";
  }
  return "";
}

constexpr uint32_t kEchoLength = 64;

// `count` ECHO packets, each awaiting its copy before the next goes.
std::string EchoBatch(int link, uint32_t target, uint32_t, uint32_t count, double& seconds) {
  std::vector<uint8_t> packet = Packet(target, BENCH_CMD_ECHO, 0, kEchoLength - IPC_HEADER_SIZE);
  std::vector<uint8_t> reply(IPC_MAX_PACKET);
  auto* header = reinterpret_cast<_IpcPacketHeader*>(packet.data());
  const auto started = Clock::now();
  for (uint32_t sequence = 0; sequence < count; ++sequence) {
    header->aux = sequence;
    if (!SendPacket(link, packet.data(), packet.size())) return "send failed";
    const long got = ReceivePacket(link, reply);
    if (got != static_cast<long>(kEchoLength) || std::memcmp(reply.data(), packet.data(), kEchoLength) != 0) {
      return "echo " + std::to_string(sequence) + " wrong or missing";
    }
  }
  seconds = SecondsSince(started);
  return "";
}

// One PRODUCE, then the peer's `count` MESSAGE packets in order.
std::string ProduceBatch(int link, uint32_t target, uint32_t length, uint32_t count, double& seconds) {
  const std::vector<uint8_t> produce = CountsPacket(target, BENCH_CMD_PRODUCE, count, length);
  std::vector<uint8_t> reply(IPC_MAX_PACKET);
  const auto started = Clock::now();
  if (!SendPacket(link, produce.data(), produce.size())) return "send failed";
  for (uint32_t sequence = 0; sequence < count; ++sequence) {
    const long got = ReceivePacket(link, reply);
    _IpcPacketHeader header;
    std::memcpy(&header, reply.data(), sizeof header);
    const uint8_t mark = static_cast<uint8_t>(sequence);
    if (got != static_cast<long>(length) || header.length != length || header.command != BENCH_CMD_MESSAGE ||
        header.aux != sequence ||
        (length > IPC_HEADER_SIZE && (reply[IPC_HEADER_SIZE] != mark || reply[length - 1] != mark))) {
      return "message " + std::to_string(sequence) + " wrong or missing";
    }
  }
  seconds = SecondsSince(started);
  return "";
}

using Batch = std::string (*)(int link, uint32_t target, uint32_t length, uint32_t count, double& seconds);

struct LinkRow {
  const char* id;
  const char* what;
  double goal;
  Batch batch;
  uint32_t length;
  uint32_t count;
};

constexpr LinkRow kLinkRows[] = {
    {"f-64", "supervisor -> plug-in packets, 64 B", 1.2, SinkBatch, 64, 50000},
    {"f-1k", "supervisor -> plug-in packets, 1 KiB", 1.2, SinkBatch, 1024, 50000},
    {"f-64k", "supervisor -> plug-in packets, 64 KiB", 1.1, SinkBatch, 65536, 2000},
    {"f-rt", "round trip through an answering plug-in, 64 B", 1.3, EchoBatch, kEchoLength, 5000},
    {"g", "plug-in -> supervisor messages, 64 B", 1.1, ProduceBatch, 64, 50000},
};

// --- the baseline peer -------------------------------------------------------

// The forked receiver: the same protocol as the bench_link plug-in, one
// blocking call per packet. Static buffers: nothing is allocated in the child.
void BaselinePeer(int link) {
  static uint8_t packet[IPC_MAX_PACKET];
  static uint8_t outgoing[IPC_MAX_PACKET];
  uint32_t expected = 0, length = 0, seen = 0, errors = 0;
  for (;;) {
    const ssize_t got = recv(link, packet, sizeof packet, 0);
    if (got < static_cast<ssize_t>(IPC_HEADER_SIZE)) return;  // the bench closed its end
    _IpcPacketHeader header;
    std::memcpy(&header, packet, sizeof header);
    BenchLinkCounts counts{};
    if (got >= static_cast<ssize_t>(IPC_HEADER_SIZE + sizeof counts)) {
      std::memcpy(&counts, packet + IPC_HEADER_SIZE, sizeof counts);
    }
    switch (header.command) {
      case BENCH_CMD_ARM:
        expected = counts.count;
        length = counts.value;
        seen = errors = 0;
        break;
      case BENCH_CMD_SINK:
        if (!BenchSinkPacketOk(packet, static_cast<uint32_t>(got), length, seen)) ++errors;
        if (++seen == expected) {
          const _IpcPacketHeader report{IPC_HEADER_SIZE + sizeof counts, 0, BENCH_CMD_REPORT, 0};
          const BenchLinkCounts result{seen, errors};
          std::memcpy(outgoing, &report, sizeof report);
          std::memcpy(outgoing + IPC_HEADER_SIZE, &result, sizeof result);
          send(link, outgoing, report.length, MSG_NOSIGNAL);
        }
        break;
      case BENCH_CMD_ECHO:
        send(link, packet, static_cast<std::size_t>(got), MSG_NOSIGNAL);
        break;
      case BENCH_CMD_PRODUCE:
        for (uint32_t i = 0; i < counts.count; ++i) {
          const _IpcPacketHeader message{counts.value, 0, BENCH_CMD_MESSAGE, i};
          std::memcpy(outgoing, &message, sizeof message);
          if (counts.value > IPC_HEADER_SIZE)
            outgoing[IPC_HEADER_SIZE] = outgoing[counts.value - 1] = static_cast<uint8_t>(i);
          if (send(link, outgoing, counts.value, MSG_NOSIGNAL) < 0) break;
        }
        break;
      default:
        break;
    }
  }
}

// --- the two sides -------------------------------------------------------------

int g_coreLink = -1;                    // the running core's supervisor end, while the rows run
const cpu_set_t* g_peerCpus = nullptr;  // where the core and the baseline peers run, while the rows run

void RunLinkBatches(benchmark::State& state, const LinkRow& row, int link, uint32_t target) {
  for (auto _ : state) {
    double seconds = 0;
    const std::string verdict = row.batch(link, target, row.length, row.count, seconds);
    state.SetIterationTime(seconds);
    if (!verdict.empty()) {
      state.SkipWithError(verdict.c_str());
      break;
    }
  }
}

void ProgramLink(benchmark::State& state, const LinkRow* row) {
  RunLinkBatches(state, *row, g_coreLink, IPC_TARGET_FOR_INDEX(BENCH_LINK_INDEX));
}

void BaselineLink(benchmark::State& state, const LinkRow* row) {
  ForkedPeer peer(BaselinePeer, g_peerCpus);
  RunLinkBatches(state, *row, peer.Link(), 0);
  if (peer.Finish() != 0 && !state.error_occurred()) state.SkipWithError("baseline peer failed");
}

}  // namespace

// On a virtual machine whose CPUs sit on host cores of their own, where the
// scheduler puts the two ends of the socket (one CPU or two, and which two)
// changes the time per packet from one repetition to the next. With the ends
// placed alike for both sides, on CPUs of their own, the figures compare the
// two sides instead. (Load on the host still comes and goes: see README.md.)
LinkCpus LinkRowCpus() {
  LinkCpus cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CPU_ZERO(&cpus.supervisor);
  CPU_ZERO(&cpus.peer);
  cpus.description = "any CPU";
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 4) return cpus;
  std::vector<int> last;  // the last three allowed, highest first
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && last.size() < 3; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) last.push_back(cpu);
  }
  CPU_SET(last[2], &cpus.supervisor);
  CPU_SET(last[1], &cpus.peer);
  CPU_SET(last[0], &cpus.peer);
  cpus.description = "supervisor end on CPU " + std::to_string(last[2]) + ", core or baseline peer on CPUs " +
                     std::to_string(last[1]) + " and " + std::to_string(last[0]);
  return cpus;
}

void RunLinkRows(const Options& options, const LinkCpus& cpus, Results& results, Collector& collector) {
  std::vector<const LinkRow*> rows;
  for (const LinkRow& row : kLinkRows) {
    if (!Selected(options, row.id)) continue;
    rows.push_back(&row);
    results.Declare({row.id, row.what, row.goal, "ns/op"});
    RegisterSides(row.id, ProgramLink, BaselineLink, &row, kIterations);
  }
  if (rows.empty()) return;

  std::optional<CpuConfinement> confined;
  if (!cpus.Any()) confined.emplace(cpus.supervisor);
  g_peerCpus = cpus.Any() ? nullptr : &cpus.peer;

  // One core for all rows, fully started (its broadcast loop runs) first.
  Stage stage;
  stage.Add(DVRCORE_BENCH_PLUGIN_DIR "/bench_link.so", stage.Plugins(), "bench_link.so");
  LinkedProcess core(stage.Core(), stage.Work(), g_peerCpus);
  std::vector<uint8_t> reply(IPC_MAX_PACKET);
  const std::vector<uint8_t> identity = IdentityPacket();
  const bool started = SendPacket(core.Link(), identity.data(), identity.size()) &&
                       ReceivePacket(core.Link(), reply) > 0 && CommandOf(reply) == BENCH_CMD_RUNNING;
  g_coreLink = core.Link();
  for (const LinkRow* row : rows) {
    if (!started) {
      results.Fail(row->id, Side::kProgram, "the core did not start");
      continue;
    }
    RunInterleaved(collector, row->id, row->count, options.repetitions);
  }
  g_coreLink = -1;
  g_peerCpus = nullptr;
  const std::vector<uint8_t> stop = StopPacket();
  SendPacket(core.Link(), stop.data(), stop.size());
  if (core.Wait() != 0) {
    for (const LinkRow* row : rows) results.Fail(row->id, Side::kProgram, "the core did not exit cleanly");
  }
}

}  // namespace dvrbench
