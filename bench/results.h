// Results of one bench run: per row and side, the time per operation of each
// repetition (or the reason a repetition failed), and the table printed at the
// end. A row's verdict compares the median of the program's repetitions with
// the median of the baseline's (program / baseline, lower is better).
//
// Collector is the Google Benchmark reporter through which every repetition
// arrives; RunInterleaved runs the two sides of a row alternately, one
// repetition at a time, so that load on the machine falls on both alike.
//
// Threads: everything here runs on the thread that drives the benchmarks
// (the process's only driver thread at any time); nothing is shared.
#ifndef DVRCORE_BENCH_RESULTS_H
#define DVRCORE_BENCH_RESULTS_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace dvrbench {

enum class Side { kProgram, kBaseline };
const char* SideName(Side side);

struct RowInfo {
  std::string id;      // "a", "f-64", "h-start", ...
  std::string what;    // one line for the table
  double goal;         // the largest acceptable ratio program / baseline
  std::string unit;    // what the table shows: "ns/op", "ms/op", "GB/s" or "KiB"
  double divisor = 1;  // values are collected in ns (or KiB) and shown divided by this
  // Rows shown as a rate: the bytes of one operation (the table shows bytes
  // per ns, GB/s; the ratio is still of the times, program / baseline).
  double bytes = 0;
  // A point of a scaling series ("producers", "subscribers", ...): its size.
  // The series' goal: the ratio at its largest size no worse than at its
  // smallest (by at most kSeriesSlack).
  std::string series = {};
  int size = 0;
};

// How much worse a series' ratio at its largest size may be than at its
// smallest and still count as flat: about the spread of one row's ratio
// between runs on a quiet machine.
inline constexpr double kSeriesSlack = 0.05;

class Results {
 public:
  void Declare(const RowInfo& row);
  void Add(const std::string& row, Side side, double value);
  void Fail(const std::string& row, Side side, const std::string& why);
  // The table, rows in declaration order, then one line per scaling series;
  // false when a row failed or a row or series missed its goal.
  bool Print(std::FILE* out) const;
  // The same as CSV, one line per row (the values as the table shows them);
  // false when the file cannot be written.
  bool WriteCsv(const std::string& path) const;

 private:
  struct SideData {
    std::vector<double> values;
    std::vector<std::string> failures;
  };
  struct RowData {
    RowInfo info;
    SideData sides[2];
  };
  // The ratio of the medians, or a negative value when the row has none
  // (a failure, too few repetitions); `verdict` says which.
  static double Ratio(const RowData& row, std::string& verdict);
  std::vector<std::string> order_;
  std::map<std::string, RowData> rows_;
};

// Receives Google Benchmark's runs: the benchmark named "<row>/<side>" yields
// its real (or manual) time per iteration divided by the operations per
// iteration; a user counter named "row:<other row>" yields a value for that
// row as it stands.
class Collector : public benchmark::BenchmarkReporter {
 public:
  explicit Collector(Results& results) : results_(results) {}
  // The next runs belong to `row` and `side`; a failure fails the companion
  // rows (those its counters feed) too.
  void Expect(const std::string& row, Side side, double operationsPerIteration,
              std::vector<std::string> companions = {});
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  Results& results_;
  std::string row_;
  Side side_ = Side::kProgram;
  double operations_ = 1;
  std::vector<std::string> companions_;
};

// Runs the registered benchmarks "<row>/program" and "<row>/baseline"
// alternately, `repetitions` times each, starting with a different side on
// every other repetition. With OnlySide() set (for profiling one side), that
// side alone runs.
void OnlySide(Side side);

void RunInterleaved(Collector& collector, const std::string& row, double operationsPerIteration, int repetitions,
                    const std::vector<std::string>& companions = {});

}  // namespace dvrbench

#endif  // DVRCORE_BENCH_RESULTS_H
