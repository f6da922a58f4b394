// Report: everything the inspector learnt about one plug-in file, gathered by
// Inspect() from the child's frames and the way the child ended, and the
// verdict drawn from it. Plain values; the inspector's one thread.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_REPORT_H
#define DVRCORE_TOOLS_PLUGIN_INFO_REPORT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"
#include "wire.h"

namespace plugin_info {

struct RaisedEvent {
  Phase phase = Phase::kLoad;
  int32_t answer = 0;
  _EventParmsIn event{};
  std::string text;  // log text or XML document, cut to kMaxPayloadCopy bytes
};

// How the child ended.
struct ChildEnd {
  enum class Kind { kExited, kSignaled, kTimedOut, kNotStarted } kind = Kind::kNotStarted;
  int value = 0;  // exit code or signal number
};

struct Report {
  std::string path;
  std::string fileName;
  Phase lastPhase = Phase::kOpenLibrary;
  std::optional<std::string> openError;  // the dynamic loader's text
  std::optional<EntryPointsBody> entryPoints;
  std::optional<LoadedBody> loaded;
  std::optional<UnloadedBody> unloaded;
  std::vector<RaisedEvent> events;
  ChildEnd end;
  std::string toolError;  // the inspector itself failed (pipe, fork)

  bool HasEntry(int index) const { return entryPoints && entryPoints->present[index] != 0; }
};

enum class Outcome {
  kAccepted = 0,  // the core would keep the plug-in
  kRefused = 1,   // the core would refuse it, with `refusal` as its log text
  kFailed = 3,    // it crashed or hung (the core would too), or the tool failed
};

struct Verdict {
  Outcome outcome = Outcome::kAccepted;
  std::string refusal;             // kRefused, kFailed: the reason in one line
  std::vector<std::string> notes;  // what an author should know; not refusals
};

// Runs the child on `path` and collects its report; the child is killed when
// it has not finished after `limit`.
Report Inspect(const std::string& path, std::chrono::milliseconds limit);

Verdict Judge(const Report& report);

const char* PhaseName(Phase phase);

}  // namespace plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_REPORT_H
