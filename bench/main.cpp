// dvrcore-bench: the whole bench in one command. Runs every row (or those
// named with --rows=LETTERS), each with both sides interleaved, then prints
// the table of medians, minima, maxima and ratios. Exits 0 when every row ran,
// passed its checks and met its goal, 1 otherwise, 2 for a bad option.
//
// Options: --repetitions=N (per side and row, at least 5; default 9),
// --rows=LETTERS (for example --rows=af), --only=program or --only=baseline
// (one side alone, to profile it; the table then has no ratios),
// --csv=PATH (where the results go as CSV as well; default dvrcore-bench.csv
// in the working directory, "--csv=" for none), and Google Benchmark's own
// flags.
// --memory-child=SIDE is the bench's own child process for row (b)'s memory.
//
// The core prints log lines only when standard output is a terminal; the
// in-process core shares this process's standard output, so when it is a
// terminal the bench moves it to /dev/null and prints the table on a copy of
// the terminal instead.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/results.h"
#include "bench/rows.h"
#include "bench/staging.h"

namespace dvrbench {

bool Selected(const Options& options, const std::string& row) {
  return options.rows.empty() || options.rows.find(row[0]) != std::string::npos;
}

}  // namespace dvrbench

namespace {

// The stream for the bench's own output, never a terminal on standard output.
std::FILE* TableStream() {
  if (isatty(STDOUT_FILENO) != 1) return stdout;
  const int terminal = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (terminal < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "dvrcore-bench: cannot move standard output off the terminal\n");
    std::exit(2);
  }
  close(null);
  return fdopen(terminal, "w");
}

}  // namespace

int main(int argc, char** argv) {
  dvrbench::Options options;
  options.self = "/proc/self/exe";
  std::string csv = "dvrcore-bench.csv";
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--memory-child=", 0) == 0) return dvrbench::MemoryChild(argument.substr(15));
    if (argument.rfind("--repetitions=", 0) == 0) {
      options.repetitions = std::atoi(argument.c_str() + 14);
    } else if (argument.rfind("--csv=", 0) == 0) {
      csv = argument.substr(6);
    } else if (argument.rfind("--rows=", 0) == 0) {
      options.rows = argument.substr(7);
    } else if (argument == "--only=program" || argument == "--only=baseline") {
      dvrbench::OnlySide(argument == "--only=program" ? dvrbench::Side::kProgram : dvrbench::Side::kBaseline);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (options.repetitions < 5) {
    std::fprintf(stderr, "dvrcore-bench: --repetitions must be at least 5\n");
    return 2;
  }
  std::FILE* out = TableStream();
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;

  dvrbench::Results results;
  dvrbench::Collector collector(results);
  const dvrbench::LinkCpus linkCpus = dvrbench::LinkRowCpus();
  std::fprintf(out, "dvrcore-bench: %ld cores online, %d interleaved repetitions per side; link rows: %s\n",
               dvrbench::CoreCount(), options.repetitions, linkCpus.description.c_str());
  std::fflush(out);
  dvrbench::RunEventRows(options, linkCpus, results, collector);
  dvrbench::RunMemoryRow(options, results);
  dvrbench::RunLinkRows(options, linkCpus, results, collector);
  dvrbench::RunStartRows(options, results, collector);
  const bool cameras = dvrbench::RunCameraRows(options, out);
  const bool met = results.Print(out);
  if (!csv.empty()) {
    if (results.WriteCsv(csv)) {
      std::fprintf(out, "results also in %s\n", csv.c_str());
    } else {
      std::fprintf(out, "dvrcore-bench: cannot write %s\n", csv.c_str());
    }
  }
  std::fflush(out);
  return met && cameras ? 0 : 1;
}
