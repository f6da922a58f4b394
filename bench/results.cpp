/*
 * Collects the timings of two sides of each benchmark row, judges them against a goal, and writes
 * them as a table and as CSV. RunInterleaved names the expected row and side to the collector,
 * then runs one matching benchmark; the collector turns its runs into values or failures in the
 * results. Rows must be declared to be output, and both outputs get their verdicts from the same
 * ratio function, so they agree.
 */
#include "bench/results.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace dvrbench {

// The name is also part of the filter in RunInterleaved, so registered benchmarks must end their
// names with these words.
const char* SideName(Side side) { return side == Side::kProgram ? "program" : "baseline"; }

// Declaring an id again replaces its info but keeps its place in the order and the values already
// collected.
void Results::Declare(const RowInfo& row) {
  if (rows_.count(row.id) == 0) order_.push_back(row.id);
  rows_[row.id].info = row;
}

// An undeclared row is created here on first use, but it is output only once Declare has put it in
// the order.
void Results::Add(const std::string& row, Side side, double value) {
  rows_[row].sides[static_cast<int>(side)].values.push_back(value);
}

void Results::Fail(const std::string& row, Side side, const std::string& why) {
  rows_[row].sides[static_cast<int>(side)].failures.push_back(why);
}

namespace {

// Takes a copy because it sorts. The list must not be empty: with n = 0, the index n / 2 - 1 would
// wrap around. For 4, 1, 3, 2 the result is (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the table shows for a collected value: a time or size scaled by the
// divisor, or for a rate row the bytes per nanosecond.
double Shown(const RowInfo& info, double value) { return info.bytes > 0 ? info.bytes / value : value / info.divisor; }

struct Summary {
  double median = 0, low = 0, high = 0;  // as shown (a rate's low is its slowest repetition)
};

Summary Summarize(const RowInfo& info, const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double a = Shown(info, *low);
  const double b = Shown(info, *high);
  // For a rate the shortest time gives the highest figure, so the ends are ordered again: 1000
  // bytes in 100 and 200 ns show as 10 and 5, and low is 5.
  return {Shown(info, Median(values)), std::min(a, b), std::max(a, b)};
}

std::string Cell(const RowInfo& info, const std::vector<double>& values) {
  if (values.empty()) return "-";
  const Summary summary = Summarize(info, values);
  char text[96];
  std::snprintf(text, sizeof text, "%.4g [%.4g..%.4g]", summary.median, summary.low, summary.high);
  return text;
}

}  // namespace

// Works on the collected values, not the shown ones, so lower is better for rate rows too. One
// failure on either side voids the row, however many good values it has.
double Results::Ratio(const RowData& row, std::string& verdict) {
  const SideData& program = row.sides[0];
  const SideData& baseline = row.sides[1];
  if (!program.failures.empty() || !baseline.failures.empty()) {
    verdict = "FAILED: " + (!program.failures.empty() ? "program: " + program.failures.front()
                                                      : "baseline: " + baseline.failures.front());
    return -1;
  }
  if (program.values.size() < 5 || baseline.values.size() < 5) {
    verdict = "too few repetitions";
    return -1;
  }
  const double ratio = Median(program.values) / Median(baseline.values);
  verdict = ratio <= row.info.goal ? "met" : "NOT MET";
  return ratio;
}

bool Results::Print(std::FILE* out) const {
  bool allMet = true;
  std::fprintf(out, "%-10s %-48s %-6s %-30s %-30s %7s %5s  %s\n", "row", "what", "unit", "program med [min..max]",
               "baseline med [min..max]", "ratio", "goal", "verdict");
  // Per series: the rows of its smallest and its largest size.
  std::map<std::string, std::pair<const RowData*, const RowData*>> series;
  for (const std::string& id : order_) {
    const RowData& row = rows_.at(id);
    std::string verdict;
    const double ratio = Ratio(row, verdict);
    char ratioText[32] = "-";
    if (ratio >= 0) std::snprintf(ratioText, sizeof ratioText, "%.3f", ratio);
    allMet = allMet && ratio >= 0 && ratio <= row.info.goal;
    std::fprintf(out, "%-10s %-48s %-6s %-30s %-30s %7s %5.2f  %s\n", id.c_str(), row.info.what.c_str(),
                 row.info.unit.c_str(), Cell(row.info, row.sides[0].values).c_str(),
                 Cell(row.info, row.sides[1].values).c_str(), ratioText, row.info.goal, verdict.c_str());
    if (row.info.series.empty()) continue;
    // The first row of a series stands for both ends until a smaller or larger one replaces it.
    // The pointers stay valid because rows_ does not change during Print.
    auto [entry, added] = series.try_emplace(row.info.series, &row, &row);
    if (row.info.size < entry->second.first->info.size) entry->second.first = &row;
    if (row.info.size > entry->second.second->info.size) entry->second.second = &row;
  }
  for (const auto& [name, ends] : series) {
    std::string ignored;
    const double smallest = Ratio(*ends.first, ignored);
    const double largest = Ratio(*ends.second, ignored);
    // An end without a ratio (-1) fails the series. With a slack of 0.05, 0.80 at the smallest
    // size allows 0.84 at the largest but not 0.86.
    const bool flat = smallest >= 0 && largest >= 0 && largest <= smallest + kSeriesSlack;
    allMet = allMet && flat;
    std::fprintf(out, "series %-12s ratio at %d: %.3f, at %d: %.3f (no worse by more than %.2f)  %s\n", name.c_str(),
                 ends.second->info.size, largest, ends.first->info.size, smallest, kSeriesSlack,
                 flat ? "met" : "NOT MET");
  }
  return allMet;
}

bool Results::WriteCsv(const std::string& path) const {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file,
               "row,series,size,unit,program_median,program_min,program_max,baseline_median,baseline_min,"
               "baseline_max,ratio,goal,verdict\n");
  for (const std::string& id : order_) {
    const RowData& row = rows_.at(id);
    std::string verdict;
    const double ratio = Ratio(row, verdict);
    std::fprintf(file, "%s,%s,%d,%s", id.c_str(), row.info.series.c_str(), row.info.size, row.info.unit.c_str());
    for (const SideData& side : row.sides) {
      if (side.values.empty()) {
        // Three empty fields keep the later columns in place.
        std::fprintf(file, ",,,");
        continue;
      }
      const Summary summary = Summarize(row.info, side.values);
      std::fprintf(file, ",%.6g,%.6g,%.6g", summary.median, summary.low, summary.high);
    }
    // A verdict with a failure's text may hold commas: quoted, quotes doubled.
    std::string quoted;
    for (char c : verdict) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (ratio >= 0) {
      std::fprintf(file, ",%.4f,%.2f,\"%s\"\n", ratio, row.info.goal, quoted.c_str());
    } else {
      std::fprintf(file, ",,%.2f,\"%s\"\n", row.info.goal, quoted.c_str());
    }
  }
  // Closing flushes buffered output, so a write error may first show up here.
  return std::fclose(file) == 0;
}

void Collector::Expect(const std::string& row, Side side, double operationsPerIteration,
                       std::vector<std::string> companions) {
  row_ = row;
  side_ = side;
  operations_ = operationsPerIteration;
  companions_ = std::move(companions);
}

void Collector::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Skips aggregates such as mean or median, which would otherwise count as extra repetitions.
    if (run.run_type != Run::RT_Iteration) continue;
    if (run.error_occurred) {
      results_.Fail(row_, side_, run.error_message);
      for (const std::string& companion : companions_) results_.Fail(companion, side_, run.error_message);
      continue;
    }
    // An iteration of 8000 ns with 4 operations is stored as 2000.
    results_.Add(row_, side_, run.GetAdjustedRealTime() / operations_);
    for (const auto& [name, counter] : run.counters) {
      // Matches only at the start of the name: "row:f-64" feeds row "f-64", and its value is not
      // divided by the operations.
      if (name.rfind("row:", 0) == 0) results_.Add(name.substr(4), side_, counter.value);
    }
  }
}

namespace {
int g_onlySide = -1;  // -1: both
}  // namespace

void OnlySide(Side side) { g_onlySide = static_cast<int>(side); }

void RunInterleaved(Collector& collector, const std::string& row, double operationsPerIteration, int repetitions,
                    const std::vector<std::string>& companions) {
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    const Side first = repetition % 2 == 0 ? Side::kProgram : Side::kBaseline;
    const Side second = first == Side::kProgram ? Side::kBaseline : Side::kProgram;
    for (Side side : {first, second}) {
      if (g_onlySide != -1 && g_onlySide != static_cast<int>(side)) continue;
      // Must come before the run, since ReportRuns files whatever arrives under the row and side
      // set last.
      collector.Expect(row, side, operationsPerIteration, companions);
      // The ending admits "a/program" and "a/program/real_time" but not "a/program2". The row goes
      // into the pattern unescaped, so regex characters in an id would act as such.
      benchmark::RunSpecifiedBenchmarks(&collector, "^" + row + "/" + SideName(side) + "(/|$)");
    }
  }
}

}  // namespace dvrbench
