// The entry routine: command line, canonical executable path, the one core
// object, and the exit code. Main thread.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/command_line.h"
#include "core/dvrcore.h"

int main(int argc, char** argv) {
  const CommandLine commandLine = ParseCommandLine(argc, argv);
  if (commandLine.helpRequested) {
    fprintf(stderr, "core version %s\n", kBuiltInVersion);
    fprintf(stderr, "Usage: %s <pipe>\n", argc > 0 ? argv[0] : "dvrcore");
    return 0;
  }

  // The plug-in directories are found beside the real executable, links resolved.
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    fprintf(stderr, "failed to find canonical path\n");
    return 1;
  }

  auto core = std::make_unique<dvrcore>(executable.string());
  // A start refused before anything was started ends like a failed
  // initialisation: with its reason logged and exit code 2.
  if (!core->Initialize(commandLine.socketNumber) || !core->Start()) {
    fprintf(stderr, "failed to initialize core\n");
    return 2;
  }
  return 0;
}
