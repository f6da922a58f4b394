// RunProgram: runs a command to its end and collects what it printed, for
// tests that drive the tools (the inspector, cmake). Standard input is
// /dev/null. A program that outlives the time limit is killed and reported
// as timed out, so no test can hang on it. Test threads only.
#ifndef DVRCORE_TESTS_EXAMPLES_RUN_PROGRAM_H
#define DVRCORE_TESTS_EXAMPLES_RUN_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

namespace dvrtest {

struct ProgramResult {
  bool timedOut = false;
  int exitCode = -1;  // -1 when the program did not exit normally
  int signal = 0;     // the signal that ended it, 0 when none
  std::string out;    // standard output
  std::string err;    // standard error
};

// argv[0] is the program's path (no search). Throws std::runtime_error when
// the program cannot be started.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const std::string& workingDir = {});

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_EXAMPLES_RUN_PROGRAM_H
