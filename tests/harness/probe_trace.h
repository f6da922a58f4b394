// Reading the trace that a probe plug-in (tests/plugins/probe.c) appends to
// <stem>.trace in the core's working directory: one line per entry-point call
// (and one "raised" line per event it raised), written and flushed as it
// happens, so a test can wait for a probe to reach an entry point.
//
// Line format: "<entry> thread=<tid> key=value ... [data=<text to end of line>]".
// Test threads only.
#ifndef DVRCORE_TESTS_HARNESS_PROBE_TRACE_H
#define DVRCORE_TESTS_HARNESS_PROBE_TRACE_H

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/staged_core.h"

namespace dvrtest {

struct TraceEntry {
  std::string entry;                          // load, open, close, unload, read, write, seek, ioctl, raised
  std::map<std::string, std::string> fields;  // thread, class, type, ... and data
  std::string line;                           // as written

  // The field's text, empty when absent.
  std::string Field(const std::string& key) const;
};

TraceEntry ParseTraceLine(const std::string& line);

// The complete lines of <stem>.trace, parsed; empty when there is no trace.
std::vector<TraceEntry> ReadProbeTrace(const StagedCore& stage, std::string_view stem);
// Just the entry names, in order, e.g. {"load", "open", "ioctl", "close",
// "unload"}; with only given, just the names in it.
std::vector<std::string> ProbeEntries(const StagedCore& stage, std::string_view stem,
                                      const std::set<std::string>& only = {});
// Waits until <stem>.trace holds count lines (at least) for entry.
bool WaitForProbeEntry(const StagedCore& stage, std::string_view stem, std::string_view entry,
                       std::chrono::milliseconds timeout, std::size_t count = 1);

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_PROBE_TRACE_H
