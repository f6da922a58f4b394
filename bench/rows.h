// The rows of the bench, by group. Each Run* function declares its rows in
// Results, registers its Google Benchmark functions and runs both sides of
// each row interleaved. Main thread only; the groups run one after the other.
#ifndef DVRCORE_BENCH_ROWS_H
#define DVRCORE_BENCH_ROWS_H

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "bench/results.h"

namespace dvrbench {

struct Options {
  int repetitions = 9;  // per side and row, at least 5
  std::string rows;     // row letters to run ("abf"); empty: all
  std::string self;     // this executable, for the memory children
};

// True when the row (by its first letter) is to run.
bool Selected(const Options& options, const std::string& row);

// Where the link rows (f, g) run, the same for both sides: the bench's own
// supervisor end on one CPU, the core or the baseline peer on two others (the
// last three CPUs this process may use). When it may use fewer than four,
// nothing is confined: both sets are empty.
struct LinkCpus {
  cpu_set_t supervisor;
  cpu_set_t peer;
  std::string description;  // for the header line, "supervisor end on CPU 12, ..." or "any CPU"
  bool Any() const { return CPU_COUNT(&peer) == 0; }
};
LinkCpus LinkRowCpus();

// Confines the calling thread, and so every thread and process it starts from
// now on, to a set of CPUs; the thread's own set is restored on destruction.
class CpuConfinement {
 public:
  explicit CpuConfinement(const cpu_set_t& cpus) {
    saved_ = sched_getaffinity(0, sizeof previous_, &previous_) == 0;
    if (saved_) sched_setaffinity(0, sizeof cpus, &cpus);
  }
  ~CpuConfinement() {
    if (saved_) sched_setaffinity(0, sizeof previous_, &previous_);
  }
  CpuConfinement(const CpuConfinement&) = delete;
  CpuConfinement& operator=(const CpuConfinement&) = delete;

 private:
  cpu_set_t previous_;
  bool saved_ = false;
};

// Registers the two sides of row `id`, "<id>/program" and then "<id>/baseline",
// each called with `row` and run `iterations` times a repetition; each side
// times its iterations itself (manual time, reported in ns).
template <typename Row>
void RegisterSides(const std::string& id, void (*program)(benchmark::State&, Row),
                   void (*baseline)(benchmark::State&, Row), std::type_identity_t<Row> row,
                   benchmark::IterationCount iterations) {
  benchmark::RegisterBenchmark((id + "/program").c_str(), program, row)
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark((id + "/baseline").c_str(), baseline, row)
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kNanosecond);
}

// (a)-(e), (r), (p), (s), (m): the event pipeline, in process; the main thread
// runs the core's loop. The video rows (m) run on the link rows' peer CPUs.
void RunEventRows(const Options& options, const LinkCpus& cpus, Results& results, Collector& collector);
// (b) memory: peak resident memory of a fresh process running row (b) once.
void RunMemoryRow(const Options& options, Results& results);
// The child side of RunMemoryRow: `side` is "program" or "baseline". Prints
// the peak resident memory in KiB on standard error; returns the exit code.
int MemoryChild(const std::string& side);
// (f), (g): the supervisor link, end to end with the real executable.
void RunLinkRows(const Options& options, const LinkCpus& cpus, Results& results, Collector& collector);
// (h): start-up and shutdown of the real executable with 200 plug-ins.
void RunStartRows(const Options& options, Results& results, Collector& collector);
// (v): cameras per core, printed on `out` as it runs; false when it could not be measured.
bool RunCameraRows(const Options& options, std::FILE* out);

}  // namespace dvrbench

#endif  // DVRCORE_BENCH_ROWS_H
