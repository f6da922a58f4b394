// What the fuzz harnesses share: the one core object of the process, built on
// first use, that logs nothing (its console output would only slow the
// fuzzer down), and fake plug-in records for its table. Fuzz code only; the
// harnesses call it from libFuzzer's thread.
#ifndef DVRCORE_TESTS_FUZZ_FUZZ_CORE_H
#define DVRCORE_TESTS_FUZZ_FUZZ_CORE_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/dvrcore.h"
#include "tests/support/test_access.h"

namespace fuzz {

using Access = DvrcoreTestAccess;

class QuietCore : public dvrcore {
 public:
  QuietCore() : dvrcore("/fuzz/bin/dvrcore") {}
  void OutputLog(uint64_t, uint64_t, const char*) override {}
};

// The process's core, initialised without a supervisor link (its privileges
// stay as they are when the fuzzer runs as the user it already is).
inline QuietCore& Core() {
  static QuietCore* core = [] {
    auto* built = new QuietCore();
    if (!built->Initialize(-1)) {
      fprintf(stderr, "fuzz: the core refused to initialise\n");
      abort();
    }
    return built;
  }();
  return *core;
}

// A fake plug-in record for the core's table.
inline std::unique_ptr<PLUGININFO> FakePlugin(uint64_t id, const std::string& fileName) {
  auto plugin = std::make_unique<PLUGININFO>();
  plugin->info.id = id;
  plugin->fileName = fileName;
  return plugin;
}

// Frees the payloads of the records the core queued (no broadcast loop runs
// here) and empties the queue.
inline void DiscardQueuedEvents(dvrcore& core) {
  std::lock_guard<std::mutex> lock(Access::queueMutex(core));
  auto& queue = Access::eventQueue(core);
  for (; !queue.empty(); queue.pop_front()) free(queue.front().data);
}

// Stops the fuzzer with a message when an invariant does not hold.
#define FUZZ_CHECK(condition, ...)                                      \
  do {                                                                  \
    if (!(condition)) {                                                 \
      fprintf(stderr, "fuzz: check failed: %s: ", #condition);          \
      fprintf(stderr, __VA_ARGS__);                                     \
      fprintf(stderr, "\n");                                            \
      abort();                                                          \
    }                                                                   \
  } while (0)

}  // namespace fuzz

#endif  // DVRCORE_TESTS_FUZZ_FUZZ_CORE_H
