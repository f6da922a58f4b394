/*
 * Overrides the core's log output, clock and memory status publishing so that a test can read or
 * steer them. Log lines go into lines_ under mutex_, and each one wakes WaitForCount; the other
 * readers work on copies, so logging can go on while a test inspects them. The clock uses atomics
 * instead of the mutex.
 */
#include "tests/support/recording_core.h"

#include <utility>

#include "tests/support/test_access.h"

namespace dvrtest {

void PrintTo(const LoggedLine& line, std::ostream* out) {
  *out << "{" << line.source << ", " << line.level << ", \"" << line.text << "\"}";
}

void PrintTo(const LevelText& line, std::ostream* out) { *out << "{" << line.level << ", \"" << line.text << "\"}"; }

RecordingCore::RecordingCore(Output output, std::string executable) : dvrcore(std::move(executable)), output_(output) {}

void RecordingCore::OutputLog(uint64_t source, uint64_t level, const char* text) {
  if (output_ == Output::kQuiet || text == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({source, level, text});
  }
  changed_.notify_all();
}

int64_t RecordingCore::Now() {
  if (!manualClock_.load()) return dvrcore::Now();
  const int64_t step = clockStep_.load();
  // fetch_add returns the old value, hence the second addition: after SetClock(100, 5) the calls
  // give 105, then 110.
  return clock_.fetch_add(step) + step;
}

void RecordingCore::PublishMemoryStatus() {
  {
    // The lock ends with this block, so the base class publishes with mutex_ free; OutputLog takes
    // the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (recordMemoryStatus_) {
      memoryStatuses_.push_back(DvrcoreTestAccess::throttled(*this).load());
      return;
    }
  }
  dvrcore::PublishMemoryStatus();
}

std::vector<LoggedLine> RecordingCore::Logged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LevelText> RecordingCore::Lines() const {
  std::vector<LevelText> lines;
  // Logged() returns a copy that lives as long as the loop, so moving its texts out leaves lines_
  // intact.
  for (LoggedLine& line : Logged()) lines.push_back({line.level, std::move(line.text)});
  return lines;
}

std::vector<LevelText> RecordingCore::LinesFrom(uint64_t source) const {
  std::vector<LevelText> lines;
  for (LoggedLine& line : Logged()) {
    if (line.source == source) lines.push_back({line.level, std::move(line.text)});
  }
  return lines;
}

std::vector<std::string> RecordingCore::TextsAt(uint64_t level) const {
  std::vector<std::string> texts;
  for (LoggedLine& line : Logged()) {
    if (line.level == level) texts.push_back(std::move(line.text));
  }
  return texts;
}

std::vector<std::string> RecordingCore::Formatted() const {
  std::vector<std::string> lines;
  for (const LoggedLine& line : Logged()) lines.push_back(std::to_string(line.level) + " " + line.text);
  return lines;
}

// Takes no lock, so callers passing lines_ must hold mutex_. A line counts once however often it
// contains the part: level 25 with text "note" is searched as "25 note", which "25 no" matches,
// but so does "5 note".
std::size_t RecordingCore::CountIn(const std::vector<LoggedLine>& lines, std::string_view part) {
  std::size_t count = 0;
  for (const LoggedLine& line : lines) {
    count += (std::to_string(line.level) + " " + line.text).find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

std::size_t RecordingCore::Count(std::string_view part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountIn(lines_, part);
}

bool RecordingCore::WaitForCount(std::string_view part, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Uses CountIn because Count would lock mutex_ a second time. Lines already recorded count too,
  // so the wait can end at once.
  return changed_.wait_for(lock, limit, [&] { return CountIn(lines_, part) >= count; });
}

void RecordingCore::ClearLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void RecordingCore::SetClock(int64_t nanoseconds, int64_t step) {
  clock_.store(nanoseconds);
  clockStep_.store(step);
  // Stored last, so a Now() on another thread that sees the manual clock also sees its start value
  // and step.
  manualClock_.store(true);
}

void RecordingCore::RecordMemoryStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  recordMemoryStatus_ = true;
}

std::vector<bool> RecordingCore::MemoryStatuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memoryStatuses_;
}

// Empties the record only; recording itself stays switched on.
void RecordingCore::ClearMemoryStatuses() {
  std::lock_guard<std::mutex> lock(mutex_);
  memoryStatuses_.clear();
}

}  // namespace dvrtest
