/*
 * Turns the stage's shared trace file into TraceEntry records and answers questions about one
 * probe's lines. Each query goes through ReadProbeTrace(), which reads the whole file afresh, so
 * WaitForProbeEntry() notices new lines by asking again. Nothing is kept between calls, and a file
 * that cannot be opened reads as an empty trace.
 */
#include "tests/harness/probe_trace.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "tests/harness/process_output.h"
#include "tests/harness/wait.h"

namespace dvrtest {

std::string TraceEntry::Field(const std::string& key) const {
  const auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

TraceEntry ParseTraceLine(const std::string& line) {
  TraceEntry parsed;
  parsed.line = line;
  std::size_t position = line.find(' ');
  parsed.file = line.substr(0, position);
  if (position == std::string::npos) return parsed;
  std::size_t end = line.find(' ', position + 1);
  parsed.entry = line.substr(position + 1, end == std::string::npos ? end : end - position - 1);
  // Here end is the space before the next word, or npos after the last. For "a.so IOCTL x type=7
  // data=p q" the loop skips x, stores type as "7", then stores data as "p q" and stops.
  for (position = end; position != std::string::npos; position = end) {
    const std::size_t start = position + 1;
    end = line.find(' ', start);
    const std::size_t equals = line.find('=', start);
    // The search for '=' is not bounded by the word, so a hit beyond end belongs to a later word.
    // In the last word end is npos, which no hit exceeds.
    if (equals == std::string::npos || equals > end) continue;  // a plain word
    const std::string key = line.substr(start, equals - start);
    if (key == "data") {  // the payload text runs to the end of the line
      parsed.fields[key] = line.substr(equals + 1);
      break;
    }
    parsed.fields[key] = line.substr(equals + 1, end == std::string::npos ? end : end - equals - 1);
  }
  return parsed;
}

std::vector<TraceEntry> ReadProbeTrace(const StagedCore& stage, std::string_view fileName) {
  std::vector<TraceEntry> entries;
  std::ifstream in(stage.ProbeTrace(), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A line the probe has only partly written is left out until its newline arrives, so no cut-off
  // field is parsed.
  for (const std::string& line : CompleteLines(text)) {
    TraceEntry entry = ParseTraceLine(line);
    if (entry.file == fileName) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> ProbeEntries(const StagedCore& stage, std::string_view fileName,
                                      const std::set<std::string>& only) {
  std::vector<std::string> names;
  for (const TraceEntry& entry : ReadProbeTrace(stage, fileName)) {
    if (only.empty() || only.count(entry.entry) != 0) names.push_back(entry.entry);
  }
  return names;
}

bool WaitForProbeEntry(const StagedCore& stage, std::string_view fileName, std::string_view entry,
                       std::chrono::milliseconds timeout, std::size_t count) {
  return WaitUntil(
      [&] {
        const std::vector<std::string> names = ProbeEntries(stage, fileName);
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), entry)) >= count;
      },
      timeout);
}

}  // namespace dvrtest
