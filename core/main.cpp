// The entry routine: command line, canonical executable path, the one core
// object, and the exit code. Main thread.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/command_line.h"
#include "core/dvrcore.h"

int main(int argc, char** argv) {
  // Whatever the executable is called: the main thread of the core, as `top -H` shows it.
  pthread_setname_np(pthread_self(), "dvrcore");
  const dvr::CommandLine commandLine = dvr::ParseCommandLine(argc, argv);
  if (commandLine.helpRequested) {
    fprintf(stderr, "core version %s\n", dvr::kBuiltInVersion);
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

  // The core object makes its I/O service, which needs descriptors of its
  // own (epoll, an interrupter); without them there is no core to log
  // through, so the reason goes to standard error with the usual line.
  std::unique_ptr<dvrcore> core;
  try {
    core = std::make_unique<dvrcore>(executable.string());
  } catch (const std::exception& e) {
    fprintf(stderr, "failed to create the I/O service: %s\n", e.what());
    fprintf(stderr, "failed to initialize core\n");
    return 2;
  }
  // A start refused before anything was started ends like a failed
  // initialisation: with its reason logged and exit code 2.
  if (!core->Initialize(commandLine.socketNumber) || !core->Start()) {
    fprintf(stderr, "failed to initialize core\n");
    return 2;
  }
  return 0;
}
