// What the fuzz harnesses share: the one core object of the process, built on
// first use, that logs nothing (its console output would only slow the
// fuzzer down), a scratch working directory, and the check macro. Fuzz code only; the harnesses call it from
// libFuzzer's thread.
#ifndef DVRCORE_TESTS_FUZZ_FUZZ_CORE_H
#define DVRCORE_TESTS_FUZZ_FUZZ_CORE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace dvrtest::fuzz {

// Stops the fuzzer with a message when an invariant does not hold.
#define FUZZ_CHECK(condition, ...)                             \
  do {                                                         \
    if (!(condition)) {                                        \
      fprintf(stderr, "fuzz: check failed: %s: ", #condition); \
      fprintf(stderr, __VA_ARGS__);                            \
      fprintf(stderr, "\n");                                   \
      abort();                                                 \
    }                                                          \
  } while (0)

using Access = DvrcoreTestAccess;

// The process's core, initialised without a supervisor link (its privileges
// stay as they are when the fuzzer runs as the user it already is).
inline dvrtest::RecordingCore& Core() {
  static dvrtest::RecordingCore* core = [] {
    auto* built = new dvrtest::RecordingCore(dvrtest::RecordingCore::Output::kQuiet, "/fuzz/bin/dvrcore");
    if (!built->Initialize(-1)) {
      fprintf(stderr, "fuzz: the core refused to initialise\n");
      abort();
    }
    return built;
  }();
  return *core;
}

// For harnesses whose core reads and writes its settings files in the working
// directory: moves into a fresh scratch directory (on /dev/shm when there is
// one, so that the safe save's syncs cost nothing), removed at exit. Called
// from LLVMFuzzerInitialize, before libFuzzer reads its arguments, it first
// makes the relative paths among them (corpus directories, inputs, the
// artifact prefix, a dictionary) absolute, so that they keep naming what the
// user meant.
inline void EnterScratchDirectory(int* argc, char*** argv, const char* prefix) {
  const std::filesystem::path start = std::filesystem::current_path();
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  for (int i = 0; i < *argc; ++i) {
    std::string argument = (*argv)[i];
    const std::size_t equals = argument.find('=');
    const bool pathFlag = argument.rfind("-artifact_prefix=", 0) == 0 ||
                          argument.rfind("-exact_artifact_path=", 0) == 0 || argument.rfind("-dict=", 0) == 0;
    if (i > 0 && argument[0] != '-' && argument[0] != '/') {
      argument = (start / argument).string();
    } else if (pathFlag && argument[equals + 1] != '/') {
      argument = argument.substr(0, equals + 1) + (start / argument.substr(equals + 1)).string();
    }
    arguments.push_back(argument);
  }
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  *argv = pointers.data();

  const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  static std::string directory = (base / (std::string(prefix) + "_XXXXXX")).string();
  FUZZ_CHECK(mkdtemp(directory.data()) != nullptr, "mkdtemp %s", directory.c_str());
  FUZZ_CHECK(chdir(directory.c_str()) == 0, "chdir %s", directory.c_str());
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  });
}

}  // namespace dvrtest::fuzz

#endif  // DVRCORE_TESTS_FUZZ_FUZZ_CORE_H
