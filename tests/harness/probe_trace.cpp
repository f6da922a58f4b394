#include "tests/harness/probe_trace.h"

#include <algorithm>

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
  parsed.entry = line.substr(0, position);
  while (position != std::string::npos) {
    const std::size_t start = position + 1;
    const std::size_t equals = line.find('=', start);
    if (equals == std::string::npos) break;
    const std::string key = line.substr(start, equals - start);
    if (key == "data") {  // the payload text runs to the end of the line
      parsed.fields[key] = line.substr(equals + 1);
      break;
    }
    position = line.find(' ', equals);
    parsed.fields[key] = line.substr(equals + 1, position == std::string::npos ? position : position - equals - 1);
  }
  return parsed;
}

std::vector<TraceEntry> ReadProbeTrace(const StagedCore& stage, std::string_view stem) {
  std::vector<TraceEntry> entries;
  for (const std::string& line : CompleteLines(stage.ReadFile(std::string(stem) + ".trace"))) {
    entries.push_back(ParseTraceLine(line));
  }
  return entries;
}

std::vector<std::string> ProbeEntries(const StagedCore& stage, std::string_view stem,
                                      const std::set<std::string>& only) {
  std::vector<std::string> names;
  for (const TraceEntry& entry : ReadProbeTrace(stage, stem)) {
    if (only.empty() || only.count(entry.entry) != 0) names.push_back(entry.entry);
  }
  return names;
}

bool WaitForProbeEntry(const StagedCore& stage, std::string_view stem, std::string_view entry,
                       std::chrono::milliseconds timeout, std::size_t count) {
  return WaitUntil(
      [&] {
        const std::vector<std::string> names = ProbeEntries(stage, stem);
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), entry)) >= count;
      },
      timeout);
}

}  // namespace dvrtest
