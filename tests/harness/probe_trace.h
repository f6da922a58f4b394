// Reading the trace that the probe plug-ins (tests/plugins/probe.c) of a
// stage append to its one trace file (StagedCore::ProbeTrace): one line per
// entry-point call and thread step, written as it happens, so a test can wait
// for a probe to reach an entry point.
//
// Line format: "<file name> <entry> [word ...] [key=value ...] [data=<text to
// end of line>]". Test threads only.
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
  std::string file;                           // the probe's file name, e.g. "a.so"
  std::string entry;                          // Load, Open, Close, Unload, IOCTL, Write, worker, reader, ...
  std::map<std::string, std::string> fields;  // class, type, ... and data
  std::string line;                           // as written

  // The field's text, empty when absent.
  std::string Field(const std::string& key) const;
};

TraceEntry ParseTraceLine(const std::string& line);

// The complete lines of the probe named fileName, parsed; empty when it has
// traced nothing.
std::vector<TraceEntry> ReadProbeTrace(const StagedCore& stage, std::string_view fileName);
// Just the entry names, in order, e.g. {"Load", "Open", "IOCTL", "Close",
// "Unload"}; with only given, just the names in it.
std::vector<std::string> ProbeEntries(const StagedCore& stage, std::string_view fileName,
                                      const std::set<std::string>& only = {});
// Waits until the probe's trace holds count lines (at least) for entry.
bool WaitForProbeEntry(const StagedCore& stage, std::string_view fileName, std::string_view entry,
                       std::chrono::milliseconds timeout, std::size_t count = 1);

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_PROBE_TRACE_H
