// Rows (h): start-up and shutdown with 10 to 255 plug-ins, end to end. The
// program side is the real executable; the baseline is dvrcore-bench-host, a
// minimal host. Both run from the same staged bin directory, so they scan the
// same two plug-in directories (three quarters of the copies of bench_start in
// plugins, the rest in protected-plugins), and both are driven by this process
// as their supervisor. Each size is a row pair of its own (h-start-N,
// h-stop-N), both sides of it run one after the other in the same run.
//
// One cycle: fork and exec the host, read the plug-ins' marks until the last
// one is open (start-up ends there), wait for RUNNING (the core's broadcast
// loop runs) and, for the core, for an answer through its I/O thread (so its
// start is complete), send the stop command and wait for the process to end
// (shutdown ends there). The marks also check the run: every
// plug-in opened once in plug-in order, closed once and unloaded once.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rows.h"
#include "bench/staging.h"
#include "bench/start_protocol.h"
#include "dvrcore_plugin.h"

namespace dvrbench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {10, 50, 100, 200, 255};  // plug-ins staged
constexpr int kReferenceSize = 200;                // the size with the tighter goals
constexpr int kCycles = 3;                         // per repetition
constexpr int kMarkLimitMs = 30000;

struct Cycle {
  double startup = 0;   // seconds
  double shutdown = 0;  // seconds
  std::string verdict;  // "" when the cycle passed
};

// Reads marks into `marks` until `done` holds for them; false on a time-out or EOF.
template <typename Done>
bool ReadMarks(int fd, std::vector<BenchStartMark>& marks, std::string& pending, Done done) {
  while (!done(marks)) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kMarkLimitMs) <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(got));
    while (pending.size() >= sizeof(BenchStartMark)) {
      BenchStartMark mark;
      std::memcpy(&mark, pending.data(), sizeof mark);
      pending.erase(0, sizeof mark);
      marks.push_back(mark);
    }
  }
  return true;
}

std::size_t Count(const std::vector<BenchStartMark>& marks, uint8_t kind) {
  std::size_t count = 0;
  for (const BenchStartMark& mark : marks) count += mark.kind == kind;
  return count;
}

std::string CheckMarks(const std::vector<BenchStartMark>& marks, int copies) {
  int nextOpen = 0;
  for (const BenchStartMark& mark : marks) {
    if (mark.kind == BENCH_MARK_OPEN && mark.number != nextOpen++) return "plug-ins opened out of order";
  }
  const std::size_t all = static_cast<std::size_t>(copies);
  if (nextOpen != copies) return std::to_string(nextOpen) + " plug-ins opened";
  if (Count(marks, BENCH_MARK_CLOSE) != all) return std::to_string(Count(marks, BENCH_MARK_CLOSE)) + " closed";
  if (Count(marks, BENCH_MARK_UNLOAD) != all) return std::to_string(Count(marks, BENCH_MARK_UNLOAD)) + " unloaded";
  return "";
}

bool AnsweredByLastPlugin(int link, int copies) {
  const std::vector<uint8_t> ping = Packet(IPC_TARGET_FOR_INDEX(BenchStartIndex(copies - 1)), 100, 0, 8);
  std::vector<uint8_t> answer(IPC_MAX_PACKET);
  return SendPacket(link, ping.data(), ping.size()) && ReceivePacket(link, answer) == static_cast<long>(ping.size()) &&
         std::memcmp(answer.data(), ping.data(), ping.size()) == 0;
}

Cycle RunCycle(const Stage& stage, int copies, const fs::path& executable, bool isCore) {
  Cycle cycle;
  int pipeEnds[2];
  if (!OpenPluginPipe(BENCH_START_FD_VARIABLE, pipeEnds)) {
    cycle.verdict = "pipe failed";
    return cycle;
  }
  setenv(BENCH_START_COPIES_VARIABLE, std::to_string(copies).c_str(), 1);

  std::vector<BenchStartMark> marks;
  std::string pending;
  const auto started = Clock::now();
  {
    LinkedProcess process(executable, stage.Work());
    close(pipeEnds[1]);
    // The core waits for the supervisor's identity before it opens its
    // plug-ins; the minimal host knows no identity.
    if (isCore) {
      const std::vector<uint8_t> identity = IdentityPacket();
      SendPacket(process.Link(), identity.data(), identity.size());
    }
    const bool opened = ReadMarks(pipeEnds[0], marks, pending, [copies](const std::vector<BenchStartMark>& m) {
      return Count(m, BENCH_MARK_OPEN) == static_cast<std::size_t>(copies);
    });
    cycle.startup = std::chrono::duration<double>(Clock::now() - started).count();
    const bool running = opened && ReadMarks(pipeEnds[0], marks, pending, [](const std::vector<BenchStartMark>& m) {
                           return Count(m, BENCH_MARK_RUNNING) == 1;
                         });
    // The core's I/O thread still works on what the start left it (the
    // settings update of the published documents); a packet answered by the
    // last plug-in, which queues behind that work, shows when it is done, so
    // that the shutdown is measured from a core at rest. The minimal host has
    // nothing left over.
    const bool atRest = running && (!isCore || AnsweredByLastPlugin(process.Link(), copies));
    if (!running || !atRest) {
      cycle.verdict = !opened    ? "not every plug-in opened"
                      : !running ? "never running"
                                 : "no answer from the last plug-in";
    } else {
      const std::vector<uint8_t> stop = StopPacket();
      const auto stopping = Clock::now();
      SendPacket(process.Link(), stop.data(), stop.size());
      const int exitCode = process.Wait();
      cycle.shutdown = std::chrono::duration<double>(Clock::now() - stopping).count();
      if (exitCode != 0) cycle.verdict = "exit code " + std::to_string(exitCode);
    }
  }
  // Everything written before the process ended; EOF ends the read.
  ReadMarks(pipeEnds[0], marks, pending, [](const std::vector<BenchStartMark>&) { return false; });
  close(pipeEnds[0]);
  if (cycle.verdict.empty()) cycle.verdict = CheckMarks(marks, copies);
  return cycle;
}

// One size's staged tree, while its rows run.
struct Staged {
  int copies;
  Stage stage;
};

void RunCycles(benchmark::State& state, const Staged* staged, bool isCore) {
  const fs::path executable = isCore ? staged->stage.Core() : staged->stage.Bin() / "dvrcore-bench-host";
  double shutdown = 0;
  for (auto _ : state) {
    const Cycle cycle = RunCycle(staged->stage, staged->copies, executable, isCore);
    state.SetIterationTime(cycle.startup);
    shutdown += cycle.shutdown;
    if (!cycle.verdict.empty()) {
      state.SkipWithError(cycle.verdict.c_str());
      return;
    }
  }
  // Nanoseconds per cycle; Google Benchmark divides by the iterations.
  state.counters["row:h-stop-" + std::to_string(staged->copies)] =
      benchmark::Counter(shutdown * 1e9, benchmark::Counter::kAvgIterations);
}

void ProgramStart(benchmark::State& state, const Staged* staged) { RunCycles(state, staged, true); }
void BaselineStart(benchmark::State& state, const Staged* staged) { RunCycles(state, staged, false); }

}  // namespace

void RunStartRows(const Options& options, Results& results, Collector& collector) {
  if (!Selected(options, "h")) return;
  for (const int copies : kSizes) {
    const std::string size = std::to_string(copies);
    const std::string start = "h-start-" + size;
    const std::string stop = "h-stop-" + size;
    const bool reference = copies == kReferenceSize;
    RowInfo startRow{start, "start-up to the last of " + size + " plug-ins opened", reference ? 1.2 : 1.3, "ms/op",
                     1e6};
    startRow.series = "start-up";
    startRow.size = copies;
    RowInfo stopRow{stop, "shutdown after the stop command, " + size + " plug-ins", 1.3, "ms/op", 1e6};
    stopRow.series = "shutdown";
    stopRow.size = copies;
    results.Declare(startRow);
    results.Declare(stopRow);
  }
  for (const int copies : kSizes) {
    Staged staged{copies, {}};
    const Stage& stage = staged.stage;
    stage.Add(DVRCORE_BENCH_HOST, stage.Bin(), "dvrcore-bench-host");
    const int inPlugins = copies * 3 / 4;  // the rest go to protected-plugins
    for (int n = 0; n < copies; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, BENCH_START_PREFIX "%03d.so", n);
      stage.Add(DVRCORE_BENCH_PLUGIN_DIR "/bench_start.so", n < inPlugins ? stage.Plugins() : stage.ProtectedPlugins(),
                name);
    }
    const std::string start = "h-start-" + std::to_string(copies);
    RegisterSides(start, ProgramStart, BaselineStart, &staged, kCycles);
    // One cycle of each first: the page cache, and the core's settings files.
    RunCycle(stage, copies, stage.Core(), true);
    RunCycle(stage, copies, stage.Bin() / "dvrcore-bench-host", false);
    // The registered pair keeps its pointer to `staged` but never runs again.
    RunInterleaved(collector, start, 1, options.repetitions, {"h-stop-" + std::to_string(copies)});
  }
}

}  // namespace dvrbench
