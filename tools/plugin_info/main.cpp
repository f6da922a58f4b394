// dvrcore-plugin-info: tells a plug-in author or an operator what the core
// would make of a plug-in file, without starting the core. It loads the
// library in a child process (a crashing plug-in cannot take the inspector
// down), calls Load with a callback that records every event raised, prints
// what the plug-in declared and whether the core would keep it, and calls
// Unload; with --lifecycle it drives the plug-in through Open, Write, IOCTL and
// Close in between, as the core would. Single-threaded (the child is not).
//
// Exit codes: 0 the core would accept the plug-in; 1 the core would refuse it
// (the reason is the core's own log text); 2 bad usage; 3 the plug-in crashed
// or hung, or the inspection itself failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output.h"
#include "report.h"

namespace {

constexpr int kExitUsage = 2;

void Usage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s FILE.so [--lifecycle] [--json] [--timeout SECONDS]\n"
               "\n"
               "Loads a dvrcore plug-in in a child process, calls its Load and Unload,\n"
               "and reports its ID and plug-in index, subscription masks, threads, Write\n"
               "flag, default log level, exported entry points, the events it raised,\n"
               "and whether the core would load it (and why not).\n"
               "\n"
               "  --lifecycle        between Load and Unload, run the plug-in as the core\n"
               "                     would: worker thread, Open, reader thread, the core's\n"
               "                     records its masks select (through IOCTL and Write),\n"
               "                     a supervisor packet, Close and the joins; report each\n"
               "                     step and the buffers still retained after Unload\n"
               "  --json             one JSON object on standard output\n"
               "  --timeout SECONDS  give up on a step that has not finished by then\n"
               "                     (default 10)\n"
               "  -h, --help         this text\n"
               "\n"
               "Exit codes: 0 the core would accept it, 1 the core would refuse it,\n"
               "2 bad usage, 3 it crashed or hung (or the inspection failed).\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "dvrcore-plugin-info";
  std::string path;
  bool json = false;
  bool lifecycle = false;
  long seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout, program);
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--lifecycle") {
      lifecycle = true;
    } else if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds <= 0) {
        std::fprintf(stderr, "%s: --timeout wants a positive number of seconds\n", program);
        return kExitUsage;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", program, arg.c_str());
      Usage(stderr, program);
      return kExitUsage;
    } else if (path.empty()) {
      path = arg;
    } else {
      std::fprintf(stderr, "%s: one plug-in file at a time\n", program);
      return kExitUsage;
    }
  }
  if (path.empty()) {
    Usage(stderr, program);
    return kExitUsage;
  }

  const dvrtools::plugin_info::Report report =
      dvrtools::plugin_info::Inspect(path, std::chrono::seconds(seconds), lifecycle);
  const dvrtools::plugin_info::Verdict verdict = dvrtools::plugin_info::Judge(report);
  if (json) {
    dvrtools::plugin_info::PrintJson(report, verdict, stdout);
  } else {
    dvrtools::plugin_info::PrintText(report, verdict, stdout);
  }
  if (verdict.outcome != dvrtools::plugin_info::Outcome::kAccepted) {
    // The one-line reason on stderr too, for scripts that only show errors.
    std::fprintf(stderr, "%s: %s\n", report.fileName.c_str(), verdict.refusal.c_str());
  }
  return static_cast<int>(verdict.outcome);
}
