// Rows (a)-(e): the event pipeline. The program side is the real core object
// in process (BusCore), producers calling PluginEventCallback as plug-ins do
// and the main thread in the core's broadcast loop; the baseline side is
// BaselinePipeline. Both deliver to the same checking subscribers.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/baseline_pipeline.h"
#include "bench/bus_core.h"
#include "bench/delivery_check.h"
#include "bench/rows.h"
#include "core/dvrcore.h"
#include "dvrcore_video.h"

namespace dvrbench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBatchLimit = std::chrono::seconds(60);
constexpr int kIterations = 3;  // batches per repetition

struct PipelineRow {
  std::string id;
  std::string what;
  double goal;
  int producers;
  int subscribers;
  uint64_t perProducer;
  int32_t payloadBytes;  // kSequence and kVideo rows
  PayloadKind kind;
  uint32_t retainWindow = 0;  // > 0: the last subscriber retains, giving each buffer back this many records later
  std::string series = {};    // scaling rows: the series and this point's size
  int size = 0;
};

// A video row's producer keeps at most this many bytes of frames on their
// way to the last subscriber, as a camera's frame rate would: the frames in
// flight stay in the caches instead of piling up as a backlog.
constexpr uint64_t kVideoWindowBytes = 8ULL << 20;
// Bytes a video row's batch carries, at every frame size.
constexpr uint64_t kVideoBatchBytes = 128ULL << 20;

std::vector<PipelineRow> PipelineRows() {
  std::vector<PipelineRow> rows = {
      {"a", "1 producer -> 1 subscriber, 64 B", 1.0, 1, 1, 200000, 64, PayloadKind::kSequence},
      {"b", "4 producers -> 1 subscriber, 64 B", 1.0, 4, 1, 50000, 64, PayloadKind::kSequence},
      {"c", "1 producer -> 8 subscribers, 1 KiB", 1.0, 1, 8, 100000, 1024, PayloadKind::kSequence},
      {"e", "log texts through the gate to 1 log subscriber", 1.3, 1, 1, 100000, 0, PayloadKind::kLogText},
      {"r", "1 producer -> 2 subscribers, one retaining 1000", 1.3, 1, 2, 100000, 64, PayloadKind::kSequence, 1000},
  };
  for (int producers : {1, 2, 4, 8, 16, 32, 64}) {
    // 96 000 records a batch, whatever the producers.
    rows.push_back({"p-" + std::to_string(producers), std::to_string(producers) + " producers -> 1 subscriber, 64 B",
                    1.3, producers, 1, 96000 / static_cast<uint64_t>(producers), 64, PayloadKind::kSequence, 0,
                    "producers", producers});
  }
  for (int subscribers : {1, 4, 16, 64, 128}) {
    // About the same delivery calls a batch at every size.
    const uint64_t records = subscribers < 4 ? 100000 : 400000 / static_cast<uint64_t>(subscribers);
    rows.push_back({"s-" + std::to_string(subscribers),
                    "1 producer -> " + std::to_string(subscribers) + " subscribers, 64 B", 1.3, 1, subscribers, records,
                    64, PayloadKind::kSequence, 0, "subscribers", subscribers});
  }
  for (int kib : {64, 256, 1024}) {
    const std::string size = kib < 1024 ? std::to_string(kib) + "k" : "1m";
    const std::string what = kib < 1024 ? std::to_string(kib) + " KiB" : "1 MiB";
    rows.push_back({"m-" + size, "video frames of " + what + " -> recorder + analytics", 1.1, 1, 2,
                    kVideoBatchBytes / (static_cast<uint64_t>(kib) << 10), kib << 10, PayloadKind::kVideo, 0, "video",
                    kib});
  }
  return rows;
}

// The dropped-log row: four threads, a level of 50 configured, texts at 10.
constexpr int kDropThreads = 4;
constexpr int8_t kDropConfigured = 50;
constexpr int32_t kDropLevel = 10;
constexpr benchmark::IterationCount kDropIterations = 2000000;  // per thread

// --- producers ---------------------------------------------------------------

// A record of producer `producer` carrying `length` bytes at `data`.
_EventParmsIn ProducerRecord(int producer, uint64_t eventClass, uint64_t eventType, void* data, int32_t length) {
  _EventParmsIn record{};
  record.size = sizeof record;
  record.version = 1;
  record.source = ProducerId(producer);
  record.eventClass = eventClass;
  record.eventType = eventType;
  record.length = length;
  record.data = data;
  return record;
}

// Ordinary records with a sequence payload, through `entry`.
void ProduceRecords(PluginEventCallbackFn entry, int producer, uint64_t count, int32_t payloadBytes,
                    std::atomic<uint64_t>* refused) {
  std::vector<uint8_t> payload(static_cast<std::size_t>(payloadBytes), 0x5A);
  _EventParmsIn record = ProducerRecord(producer, EVENT_CLASS_4, kRecordType, payload.data(), payloadBytes);
  for (uint64_t sequence = 0; sequence < count; ++sequence) {
    std::memcpy(payload.data(), &sequence, sizeof sequence);
    record.params[0] = sequence;
    _EventParmsOut out{sizeof out, 1, 0};
    entry(&record, &out);
    if (out.result != EVENT_RESULT_OK) refused->fetch_add(1);
  }
}

// Video frames of payloadBytes, a key frame (a stream start) every 25th, as
// a camera raises them, at most kVideoWindowBytes on their way at any time.
void ProduceFrames(PluginEventCallbackFn entry, int producer, uint64_t count, int32_t payloadBytes,
                   std::atomic<uint64_t>* refused) {
  std::vector<uint8_t> frame(static_cast<std::size_t>(payloadBytes), kVideoFill);
  _DvrVideoHeader header;
  DvrVideoInitHeader(&header, DVR_VIDEO_CODEC_GRAY8, 1024, static_cast<uint32_t>(payloadBytes - sizeof header) / 1024,
                     1, 25);
  DvrVideoSetCamera(&header, "bench");
  _EventParmsIn record = ProducerRecord(producer, EVENT_CLASS_1, DVR_VIDEO_EVENT_TYPE, frame.data(), payloadBytes);
  const auto window = static_cast<uint32_t>(kVideoWindowBytes / static_cast<uint64_t>(payloadBytes));
  for (uint64_t sequence = 0; sequence < count; ++sequence) {
    const bool key = sequence % 25 == 0;
    header.pts = header.dts = static_cast<int64_t>(sequence);
    header.flags = key ? DVR_VIDEO_FLAG_KEY : 0;
    std::memcpy(frame.data(), &header, sizeof header);
    frame.back() = static_cast<uint8_t>(sequence);
    record.params[0] = sequence;
    SetEventStreamStart(&record, key ? 1 : 0);
    Check().WaitForRoom(static_cast<uint32_t>(sequence), window);
    _EventParmsOut out{sizeof out, 1, 0};
    entry(&record, &out);
    if (out.result != EVENT_RESULT_OK) {
      // A refused frame never completes: waiting for room would never end.
      refused->fetch_add(1);
      return;
    }
  }
}

// The program's log texts: the core's own log call, as a plug-in's would be.
void ProduceCoreLogs(PluginEventCallbackFn entry, int producer, uint64_t count, int32_t, std::atomic<uint64_t>*) {
  for (uint64_t sequence = 0; sequence < count; ++sequence) {
    dvr::LogMessage(ProducerId(producer), entry, kLogLevel, kLogFormat, static_cast<unsigned>(sequence));
  }
}

// The baseline's log texts: formatted on the stack, one record, one call.
void ProduceBaselineLogs(PluginEventCallbackFn entry, int producer, uint64_t count, int32_t,
                         std::atomic<uint64_t>* refused) {
  for (uint64_t sequence = 0; sequence < count; ++sequence) {
    char text[512];
    const int length = std::snprintf(text, sizeof text, kLogFormat, static_cast<unsigned>(sequence));
    _EventParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.length = length + 1;
    record.data = text;
    record.source = ProducerId(producer);
    record.eventClass = EVENT_CLASS_LOG;
    record.eventType = EVENT_TYPE_HOST_LOG_TEXT;
    SetEventLevel(&record, kLogLevel);
    _EventParmsOut out{sizeof out, 1, 0};
    entry(&record, &out);
    if (out.result != EVENT_RESULT_OK) refused->fetch_add(1);
  }
}

using Producer = void (*)(PluginEventCallbackFn, int, uint64_t, int32_t, std::atomic<uint64_t>*);

// One batch of a pipeline row: starts the producers, waits until the last
// subscriber has every record, and checks what arrived. "" when it passed;
// `seconds` is the time from the start of the producers to the last delivery.
std::string RunBatch(const PipelineRow& row, PluginEventCallbackFn entry, Producer producer, double& seconds) {
  Retention retention;
  if (row.retainWindow != 0) retention = {row.subscribers - 1, entry, row.retainWindow};
  Check().Arm(row.producers, row.subscribers, row.perProducer, row.kind, row.payloadBytes, retention);
  std::atomic<uint64_t> refused{0};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < row.producers; ++p) {
    threads.emplace_back(producer, entry, p, row.perProducer, row.payloadBytes, &refused);
  }
  for (std::thread& thread : threads) thread.join();
  const bool complete = Check().Wait(kBatchLimit);
  seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string verdict = complete ? Check().Verdict() : "batch incomplete after 60 s";
  if (verdict.empty() && refused.load() != 0) verdict = std::to_string(refused.load()) + " records refused";
  return verdict;
}

void RunBatches(benchmark::State& state, const PipelineRow& row, PluginEventCallbackFn entry, Producer producer) {
  for (auto _ : state) {
    double seconds = 0;
    const std::string verdict = RunBatch(row, entry, producer, seconds);
    state.SetIterationTime(seconds);
    if (!verdict.empty()) {
      state.SkipWithError(verdict.c_str());
      break;
    }
  }
}

std::vector<PluginWriteFn> SubscriberEntries(int count) {
  std::vector<PluginWriteFn> entries;
  for (int s = 0; s < count; ++s) entries.push_back(DeliveryCheck::Entry(s));
  return entries;
}

std::array<int8_t, LOG_LEVEL_ARRAY_SIZE> Levels(int producers, int8_t level) {
  std::array<int8_t, LOG_LEVEL_ARRAY_SIZE> levels;
  levels.fill(-1);
  for (int p = 0; p < producers; ++p) levels[PLUGIN_INDEX(ProducerId(p))] = level;
  return levels;
}

Producer ProducerFor(const PipelineRow& row, bool program) {
  switch (row.kind) {
    case PayloadKind::kLogText:
      return program ? ProduceCoreLogs : ProduceBaselineLogs;
    case PayloadKind::kVideo:
      return ProduceFrames;
    case PayloadKind::kSequence:
      break;
  }
  return ProduceRecords;
}

void ProgramPipeline(benchmark::State& state, const PipelineRow* row) {
  RunBatches(state, *row, PluginEventCallback, ProducerFor(*row, true));
}

void BaselinePipelineRun(benchmark::State& state, const PipelineRow* row) {
  BaselinePipeline pipeline(SubscriberEntries(row->subscribers), Levels(row->producers, -1), row->retainWindow != 0);
  RunBatches(state, *row, &BaselinePipeline::Entry, ProducerFor(*row, false));
}

// --- dropped log texts ---------------------------------------------------------

// After the dropping threads: one ordinary record must be the only thing the
// log subscriber ever saw, so no dropped text went through. Thread 0 only,
// after Google Benchmark's end-of-loop barrier (every thread has finished).
void CheckNothingPassed(benchmark::State& state, PluginEventCallbackFn entry) {
  Check().Arm(1, 1, 1, PayloadKind::kSequence, 64);
  std::atomic<uint64_t> refused{0};
  ProduceRecords(entry, 0, 1, 64, &refused);
  const bool complete = Check().Wait(kBatchLimit);
  std::string verdict = complete ? Check().Verdict() : "fence record never delivered";
  if (!verdict.empty()) state.SkipWithError(("a dropped text went through: " + verdict).c_str());
}

void ProgramDropped(benchmark::State& state) {
  const uint64_t source = ProducerId(state.thread_index());
  for (auto _ : state) dvr::LogMessage(source, PluginEventCallback, kDropLevel, "bench dropped %d", 1);
  if (state.thread_index() == 0) CheckNothingPassed(state, PluginEventCallback);
}

// The baseline raiser; the entry is read through a volatile pointer so that
// the call stays an indirect call, as a plug-in's is.
PluginEventCallbackFn volatile g_baselineEntry = &BaselinePipeline::Entry;

__attribute__((noinline)) void RaiseDropped(uint64_t source) {
  static const char kText[] = "bench dropped 1";
  _EventParmsIn record{};
  record.size = sizeof record;
  record.version = 1;
  record.length = sizeof kText;
  record.data = const_cast<char*>(kText);
  record.source = source;
  record.eventClass = EVENT_CLASS_LOG;
  record.eventType = EVENT_TYPE_HOST_LOG_TEXT;
  SetEventLevel(&record, kDropLevel);
  _EventParmsOut out{sizeof out, 1, 0};
  g_baselineEntry(&record, &out);
}

// Google Benchmark's threads share one pipeline, built by thread 0 before the
// start barrier and destroyed after the end barrier.
BaselinePipeline* g_dropPipeline = nullptr;

void BaselineDropped(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dropPipeline = new BaselinePipeline(SubscriberEntries(1), Levels(kDropThreads, kDropConfigured));
  }
  const uint64_t source = ProducerId(state.thread_index());
  for (auto _ : state) RaiseDropped(source);
  if (state.thread_index() == 0) {
    CheckNothingPassed(state, &BaselinePipeline::Entry);
    delete g_dropPipeline;
    g_dropPipeline = nullptr;
  }
}

// Runs the row's repetitions on a driver thread while the main thread is in
// the loop of a core set up for the row.
void RunWithCore(const BusSetup& setup, const std::function<void()>& drive) {
  BusCore core(setup);
  std::thread driver([&] {
    drive();
    core.Stop();
  });
  core.RunLoop();
  driver.join();
}

// The peak resident memory of this process, in KiB (0 if unknown).
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Row (b) once, with a batch large enough for the queue to grow: the memory
// children run it in a fresh process each.
const PipelineRow kMemoryRow = {"b-mem", "", 0, 4, 1, 100000, 64, PayloadKind::kSequence};

// Runs `self --memory-child=<side>` and reads the KiB it prints; "" when it passed.
std::string RunMemoryChild(const std::string& self, Side side, long& kib) {
  const std::string argument = std::string("--memory-child=") + SideName(side);
  int output[2];
  if (pipe(output) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    close(output[1]);
    execl(self.c_str(), self.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  close(output[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "memory child failed: " + text;
  kib = std::stol(text);
  return "";
}

}  // namespace

void RunMemoryRow(const Options& options, Results& results) {
  if (!Selected(options, "b")) return;
  const std::string row = "b-mem";
  results.Declare({row, "peak resident memory of a process running (b)", 1.2, "KiB"});
  for (int repetition = 0; repetition < options.repetitions; ++repetition) {
    const Side first = repetition % 2 == 0 ? Side::kProgram : Side::kBaseline;
    for (Side side : {first, first == Side::kProgram ? Side::kBaseline : Side::kProgram}) {
      long kib = 0;
      const std::string verdict = RunMemoryChild(options.self, side, kib);
      if (verdict.empty()) {
        results.Add(row, side, static_cast<double>(kib));
      } else {
        results.Fail(row, side, verdict);
      }
    }
  }
}

int MemoryChild(const std::string& side) {
  double seconds = 0;
  std::string verdict;
  if (side == "program") {
    BusCore core({kMemoryRow.producers, kMemoryRow.subscribers, -1});
    std::thread driver([&] {
      verdict = RunBatch(kMemoryRow, PluginEventCallback, ProduceRecords, seconds);
      core.Stop();
    });
    core.RunLoop();
    driver.join();
  } else if (side == "baseline") {
    BaselinePipeline pipeline(SubscriberEntries(kMemoryRow.subscribers), Levels(kMemoryRow.producers, -1));
    verdict = RunBatch(kMemoryRow, &BaselinePipeline::Entry, ProduceRecords, seconds);
  } else {
    verdict = "unknown side " + side;
  }
  if (!verdict.empty()) {
    std::printf("%s\n", verdict.c_str());
    return 1;
  }
  std::printf("%ld\n", PeakResidentKiB());
  return 0;
}

void RunEventRows(const Options& options, const LinkCpus& cpus, Results& results, Collector& collector) {
  // Google Benchmark keeps a pointer to each row for the whole run.
  static const std::vector<PipelineRow> rows = PipelineRows();
  for (const PipelineRow& row : rows) {
    if (!Selected(options, row.id)) continue;
    RowInfo info{row.id, row.what, row.goal, "ns/op"};
    if (row.kind == PayloadKind::kVideo) {
      info.unit = "GB/s";
      info.bytes = row.payloadBytes;
    }
    info.series = row.series;
    info.size = row.size;
    results.Declare(info);
    const std::string& id = row.id;
    RegisterSides(id, ProgramPipeline, BaselinePipelineRun, &row, kIterations);
    const double operations = static_cast<double>(row.perProducer) * row.producers;
    // Left to the scheduler, the camera and the consumer of a video row
    // sometimes share a CPU and sometimes not, which changed a repetition's
    // rate by a factor of up to seven on either side; placed on two CPUs of
    // their own, both sides run alike.
    std::optional<CpuConfinement> confined;
    if (row.kind == PayloadKind::kVideo && !cpus.Any()) confined.emplace(cpus.peer);
    RunWithCore({row.producers, row.subscribers, -1},
                [&] { RunInterleaved(collector, id, operations, options.repetitions); });
  }

  if (Selected(options, "d")) {
    results.Declare({"d", "log texts dropped by the level gate, 4 threads", 1.3, "ns/op"});
    benchmark::RegisterBenchmark("d/program", ProgramDropped)
        ->Threads(kDropThreads)
        ->Iterations(kDropIterations)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("d/baseline", BaselineDropped)
        ->Threads(kDropThreads)
        ->Iterations(kDropIterations)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
    // Google Benchmark counts the iterations of all threads against the wall
    // time: its time per iteration is already the time per operation.
    RunWithCore({kDropThreads, 1, kDropConfigured}, [&] { RunInterleaved(collector, "d", 1, options.repetitions); });
  }
}

}  // namespace dvrbench
