/*
 * Prints a report and its verdict as indented lines for a person to read. PrintText starts with
 * the verdict and the reason for a refusal or failure, then goes through what Load declared, the
 * entry points, Unload, the life cycle, the events and the notes. Sections whose data never came
 * back from the child are left out, so a short report is normal after an early failure. Nothing is
 * judged here: the verdict and its notes arrive ready made.
 */
#include <string>

#include "base/file_names.h"
#include "core_records.h"
#include "load_checks.h"
#include "names.h"
#include "output.h"

namespace dvrtools::plugin_info {

namespace {

const char* YesNo(uint8_t flag) { return flag != 0 ? "yes" : "no"; }

// Only 0 and -1 get words. An out-of-range level such as 150 is printed as it stands.
std::string DefaultLevel(int32_t level) {
  if (level == 0) return "none (0)";
  if (level == -1) return "-1 (no level)";
  return std::to_string(level);
}

// Chooses one of three layouts: a log text, a level query, or the general form with class, type
// and length.
void PrintEvent(const RaisedEvent& raised, std::FILE* out) {
  const _EventParmsIn& e = raised.event;
  // Both the class bit and the type bit are needed; a log-class event without the text bit is not
  // shown as a log line.
  const bool logText = (e.eventClass & EVENT_CLASS_LOG) != 0 && (e.eventType & EVENT_TYPE_LOG_TEXT) != 0;
  // An event that has both type bits counts as log text, so the two flags are never true together.
  const bool query = (e.eventClass & EVENT_CLASS_LOG) != 0 && !logText && (e.eventType & EVENT_TYPE_QUERY_LEVEL) != 0;
  std::fprintf(out, "    during %s: ", PhaseName(raised.phase));
  if (logText) {
    std::fprintf(out, "log level %llu from %s: \"%s\"\n", static_cast<unsigned long long>(EventLevel(&e)),
                 HexId(e.source).c_str(), raised.text.c_str());
  } else if (query) {
    std::fprintf(out, "level query from %s (answered %d)\n", HexId(e.source).c_str(), raised.answer);
  } else {
    std::fprintf(out, "%s type %s length %d source %s -> result %d\n",
                 DescribeClassWord(e.eventClass, e.source).c_str(), Hex64(e.eventType).c_str(), e.length,
                 HexId(e.source).c_str(), raised.answer);
    // The general form gives the text its own line, and only when there is one; a log line shows
    // its quotes even around an empty text.
    if (!raised.text.empty()) std::fprintf(out, "      text: %s\n", raised.text.c_str());
  }
}

// One line per step: outcome, step, time taken, what it returned or why not.
void PrintSteps(const Report& report, std::FILE* out) {
  std::fprintf(out, "  life cycle\n");
  for (const Step& step : report.steps) {
    std::fprintf(out, "    %-12s %s", StepOutcomeName(step.outcome), PhaseName(step.phase));
    // Steps that did not run show no time, since their zero duration was not measured.
    if (step.outcome != Step::Outcome::kSkipped && step.outcome != Step::Outcome::kNotReached) {
      std::fprintf(out, " (%lld ms)", static_cast<long long>(step.took.count()));
    }
    if (!step.detail.empty()) std::fprintf(out, ": %s", step.detail.c_str());
    std::fprintf(out, "\n");
  }
}

}  // namespace

void PrintText(const Report& report, const Verdict& verdict, std::FILE* out) {
  // The last wording covers a crash and a hang as well as a fault of the inspector itself; the
  // reason line tells them apart.
  const char* verdictText = verdict.outcome == Outcome::kAccepted  ? "the core would accept it"
                            : verdict.outcome == Outcome::kRefused ? "the core would refuse it"
                                                                   : "inspection failed";
  std::fprintf(out, "%s: %s\n", report.fileName.c_str(), verdictText);
  if (verdict.outcome != Outcome::kAccepted) std::fprintf(out, "  reason           %s\n", verdict.refusal.c_str());

  // Load's values are printed for a refused plug-in too, so the reader can see the ID or error
  // that led to the refusal.
  if (report.loaded) {
    const _LoadParmsOut& o = report.loaded->out;
    std::fprintf(out, "  Load             returned %d error %u\n", report.loaded->result, o.error);
    std::fprintf(out, "  ID               %s (plug-in index %u, log name \"%s\")\n", HexId(o.id).c_str(),
                 PLUGIN_INDEX(o.id), dvr::PluginSourceName(report.fileName).c_str());
    std::fprintf(out, "  worker thread    %s\n", YesNo(o.wantsWorkerThread));
    std::fprintf(out, "  reader thread    %s\n", YesNo(o.wantsReader));
    std::fprintf(out, "  Write calls      %s\n", YesNo(o.wantsWrite));
    std::fprintf(out, "  default level    %s\n", DefaultLevel(o.logLevelDefault).c_str());
    std::fprintf(out, "  subscriptions");
    bool any = false;
    for (int i = 0; i < 9; ++i) {
      // Unset masks are skipped; if all nine are zero, "any" stays false and the line ends with
      // "none".
      if (o.subscriptions[i] == 0) continue;
      std::fprintf(out, "%s%s %s", any ? "                 " : "    ", Hex64(o.subscriptions[i]).c_str(),
                   kClassBits[i].name);
      if (*kClassBits[i].meaning != '\0') std::fprintf(out, " (%s)", kClassBits[i].meaning);
      // One mask can let several of the core's records through; each is added to the same line.
      for (const std::string& matched : CoreRecordsMatched(kClassBits[i].bit, o.subscriptions[i])) {
        std::fprintf(out, "; passes %s", matched.c_str());
      }
      std::fprintf(out, "\n");
      any = true;
    }
    if (!any) std::fprintf(out, "    none\n");
  }
  if (report.entryPoints) {
    std::string present, missing;
    // The conditional picks the string that is appended to. Each name brings its own leading
    // space, as in " Load Unload", which is why the formats below have one space fewer and " none"
    // starts with one.
    for (int i = 0; i < 8; ++i) (report.HasEntry(i) ? present : missing) += std::string(" ") + kEntryNames[i];
    std::fprintf(out, "  entry points    %s\n", present.empty() ? " none" : present.c_str());
    if (!missing.empty()) std::fprintf(out, "  not exported    %s\n", missing.c_str());
  }
  if (report.unloaded) {
    std::fprintf(out, "  Unload           returned %d error %u\n", report.unloaded->result, report.unloaded->error);
  }
  if (report.lifecycle) PrintSteps(report, out);
  std::fprintf(out, "  events raised    %s\n",
               report.events.empty() ? "none" : std::to_string(report.events.size()).c_str());
  // The events follow their count in the order in which the report holds them.
  for (const RaisedEvent& raised : report.events) PrintEvent(raised, out);
  for (const std::string& note : verdict.notes) std::fprintf(out, "  note: %s\n", note.c_str());
}

}  // namespace dvrtools::plugin_info
