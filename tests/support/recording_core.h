// RecordingCore: the real core object for in-process tests, with the console
// replaced by a record the test can read. Every log line is kept with its
// source and level (or, in the quiet mode, dropped at once); the test counts
// lines, waits for them with a limit, may replace the steady clock, and may
// have the memory status documents recorded instead of published.
//
// Threads: the core logs from any thread (plug-in, request and I/O threads
// too), so the record is guarded by its own mutex and every reader copies out
// of it; waits return as soon as a line arrives. The clock and the memory
// status record follow the same rule. Construct and destroy on the test's
// thread; one core object at a time per process, like the core itself.
#ifndef DVRCORE_TESTS_SUPPORT_RECORDING_CORE_H
#define DVRCORE_TESTS_SUPPORT_RECORDING_CORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/wait.h"

namespace dvrtest {

// An executable path where no installation is: the in-process tests load no
// plug-in from beside it.
inline constexpr const char* kNoInstallation = "/nonexistent/bin/dvrcore";

// One log line as the core handed it to its console.
struct LoggedLine {
  uint64_t source = 0;
  uint64_t level = 0;
  std::string text;
  bool operator==(const LoggedLine&) const = default;
};
void PrintTo(const LoggedLine& line, std::ostream* out);

// A line's level and text, for comparing whole sequences of lines.
struct LevelText {
  uint64_t level = 0;
  std::string text;
  bool operator==(const LevelText&) const = default;
};
void PrintTo(const LevelText& line, std::ostream* out);

class RecordingCore : public dvrcore {
 public:
  enum class Output {
    kRecord,  // every line kept
    kQuiet,   // nothing kept (the fuzzers and the tests that read no line)
  };

  explicit RecordingCore(Output output = Output::kRecord, std::string executable = kNoInstallation);

  // Any thread. Null texts are dropped, as the console drops them.
  void OutputLog(uint64_t source, uint64_t level, const char* text) override;
  // The real steady clock unless SetClock replaced it.
  int64_t Now() override;
  // Publishes the document, or records its throttled state (RecordMemoryStatus).
  void PublishMemoryStatus() override;

  // The lines so far, in order.
  std::vector<LoggedLine> Logged() const;
  std::vector<LevelText> Lines() const;
  // Those whose source is `source`.
  std::vector<LevelText> LinesFrom(uint64_t source) const;
  // The texts of the lines logged at exactly `level`.
  std::vector<std::string> TextsAt(uint64_t level) const;
  // Every line as "<level> <text>".
  std::vector<std::string> Formatted() const;
  // Lines whose "<level> <text>" contains `part` (a level, a text or both).
  std::size_t Count(std::string_view part) const;
  // Waits until Count(part) >= count; false when `limit` passed first.
  bool WaitForCount(std::string_view part, std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const;
  void ClearLines();

  // Replaces the steady clock: from now on every Now() first advances the
  // clock by `step`, then returns it (step 0: a clock that stands still).
  void SetClock(int64_t nanoseconds, int64_t step = 0);

  // From now on each memory status document is recorded, as the throttled
  // state it would have shown, instead of being published.
  void RecordMemoryStatus();
  std::vector<bool> MemoryStatuses() const;
  void ClearMemoryStatuses();

 private:
  static std::size_t CountIn(const std::vector<LoggedLine>& lines, std::string_view part);

  const Output output_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // paired with mutex_; notified for each line
  std::vector<LoggedLine> lines_;            // guarded by mutex_
  std::vector<bool> memoryStatuses_;         // guarded by mutex_
  bool recordMemoryStatus_ = false;          // guarded by mutex_
  std::atomic<bool> manualClock_{false};
  std::atomic<int64_t> clock_{0};
  std::atomic<int64_t> clockStep_{0};
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_SUPPORT_RECORDING_CORE_H
