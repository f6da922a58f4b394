#include "bench/results.h"

#include <algorithm>
#include <utility>

namespace bench {

const char* SideName(Side side) { return side == Side::kProgram ? "program" : "baseline"; }

void Results::Declare(const RowInfo& row) {
  if (rows_.count(row.id) == 0) order_.push_back(row.id);
  rows_[row.id].info = row;
}

void Results::Add(const std::string& row, Side side, double value) {
  rows_[row].sides[static_cast<int>(side)].values.push_back(value);
}

void Results::Fail(const std::string& row, Side side, const std::string& why) {
  rows_[row].sides[static_cast<int>(side)].failures.push_back(why);
}

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Cell(const std::vector<double>& values, double divisor) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.4g [%.4g..%.4g]", Median(values) / divisor, *low / divisor, *high / divisor);
  return text;
}

}  // namespace

bool Results::Print(std::FILE* out) const {
  bool allMet = true;
  std::fprintf(out, "%-8s %-48s %-6s %-30s %-30s %7s %5s  %s\n", "row", "what", "unit", "program med [min..max]",
               "baseline med [min..max]", "ratio", "goal", "verdict");
  for (const std::string& id : order_) {
    const RowData& row = rows_.at(id);
    const SideData& program = row.sides[0];
    const SideData& baseline = row.sides[1];
    std::string verdict;
    char ratioText[32] = "-";
    if (!program.failures.empty() || !baseline.failures.empty()) {
      verdict = "FAILED: " + (!program.failures.empty() ? "program: " + program.failures.front()
                                                         : "baseline: " + baseline.failures.front());
      allMet = false;
    } else if (program.values.size() < 5 || baseline.values.size() < 5) {
      verdict = "too few repetitions";
      allMet = false;
    } else {
      const double ratio = Median(program.values) / Median(baseline.values);
      std::snprintf(ratioText, sizeof ratioText, "%.3f", ratio);
      verdict = ratio <= row.info.goal ? "met" : "NOT MET";
      allMet = allMet && ratio <= row.info.goal;
    }
    std::fprintf(out, "%-8s %-48s %-6s %-30s %-30s %7s %5.2f  %s\n", id.c_str(), row.info.what.c_str(),
                 row.info.unit.c_str(), Cell(program.values, row.info.divisor).c_str(), Cell(baseline.values, row.info.divisor).c_str(), ratioText,
                 row.info.goal, verdict.c_str());
  }
  return allMet;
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
    if (run.run_type != Run::RT_Iteration) continue;
    if (run.error_occurred) {
      results_.Fail(row_, side_, run.error_message);
      for (const std::string& companion : companions_) results_.Fail(companion, side_, run.error_message);
      continue;
    }
    results_.Add(row_, side_, run.GetAdjustedRealTime() / operations_);
    for (const auto& [name, counter] : run.counters) {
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
      collector.Expect(row, side, operationsPerIteration, companions);
      benchmark::RunSpecifiedBenchmarks(&collector, "^" + row + "/" + SideName(side) + "(/|$)");
    }
  }
}

}  // namespace bench
