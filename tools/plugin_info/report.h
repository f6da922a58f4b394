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

namespace dvrtools::plugin_info {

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

// One step of the run, as the parent saw it.
struct Step {
  enum class Outcome { kPassed, kSkipped, kHung, kCrashed, kEnded, kNotReached } outcome = Outcome::kPassed;
  Phase phase = Phase::kOpenLibrary;
  std::chrono::milliseconds took{0};
  std::string detail;  // what the entry point returned, or why the step was skipped
};

// An entry point without C linkage that a C++ function of the same name stands for.
struct MissingSymbol {
  std::string name;       // "Load"
  std::string mangled;    // "_Z4LoadP12_LoadParmsInP13_LoadParmsOut", empty when there is none
  std::string demangled;  // "Load(_LoadParmsIn*, _LoadParmsOut*)"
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

  bool lifecycle = false;
  std::vector<Step> steps;                    // in the order run; the last one is where the child ended
  std::vector<std::string> retainedAtUnload;  // delivered buffers never released
  std::vector<std::string> childNotes;
  std::vector<MissingSymbol> missingSymbols;  // entry points not exported with C linkage
  std::chrono::milliseconds stepLimit{0};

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
// one step has not finished after `limit`. With `lifecycle`, the child drives
// the plug-in's whole life cycle.
Report Inspect(const std::string& path, std::chrono::milliseconds limit, bool lifecycle);

Verdict Judge(const Report& report);

const char* PhaseName(Phase phase);
const char* StepOutcomeName(Step::Outcome outcome);

// C++ functions in the library's dynamic symbols whose plain name is one of the
// entry points' (an extern "C" forgotten): entry name -> mangled, demangled.
std::vector<MissingSymbol> MangledEntryPoints(const std::string& path);

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_REPORT_H
