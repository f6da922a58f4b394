// Judge(): what the core would do with the plug-in, and what its author
// should know besides.
#include <cstdio>
#include <cstring>

#include "base/file_names.h"
#include "core_records.h"
#include "load_checks.h"
#include "names.h"
#include "plugin_manager/load_messages.h"
#include "report.h"

namespace dvrtools::plugin_info {

namespace {

// One decimal place: 1500 ms gives "1.5 s".
std::string Seconds(std::chrono::milliseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(took.count()) / 1000.0);
  return text;
}

// The step the child ended in, if the report has steps.
const Step* FailedStep(const Report& report) {
  // Passed, skipped and unreached steps are passed over. The result points into the report, and it
  // is null when no step ended the child, as in a report without steps.
  for (const Step& step : report.steps) {
    if (step.outcome == Step::Outcome::kHung || step.outcome == Step::Outcome::kCrashed ||
        step.outcome == Step::Outcome::kEnded) {
      return &step;
    }
  }
  return nullptr;
}

// Expects a report for which Crashed() is true. With timeouts and exits handled first, what is
// left for the last return is a signal.
std::string CrashText(const Report& report) {
  const ChildEnd& end = report.end;
  const Step* failed = FailedStep(report);
  // The failed step names the place more exactly; without one, the last phase recorded in the
  // report has to do.
  const std::string where = PhaseName(failed != nullptr ? failed->phase : report.lastPhase);
  if (end.kind == ChildEnd::Kind::kTimedOut) {
    // Without a failed step there is no measured time, so the limit stands in for it.
    return "did not return while " + where + " (given up after " + Seconds(failed ? failed->took : report.stepLimit) +
           "; the core would wait for it for ever)";
  }
  if (end.kind == ChildEnd::Kind::kExited) {
    return "ended the process with exit code " + std::to_string(end.value) + " while " + where +
           " (the core would end with it)";
  }
  const char* description = strsignal(end.value);
  return "crashed while " + where + ": signal " + std::to_string(end.value) + " (" +
         (description != nullptr ? description : "unknown") + ")" + " (the core would crash with it)";
}

void AddMaskNotes(const _LoadParmsOut& out, Verdict& verdict);

// An exit is a failure unless the run had got to its end: a plug-in that calls exit(0) inside Load
// counts as crashed despite the zero code. A child that was never started does not count here.
bool Crashed(const Report& report) {
  return report.end.kind == ChildEnd::Kind::kSignaled || report.end.kind == ChildEnd::Kind::kTimedOut ||
         (report.end.kind == ChildEnd::Kind::kExited && report.lastPhase != Phase::kDone);
}

void AddNotes(const Report& report, Verdict& verdict) {
  // Dereferenced without a test, so the caller must have made sure that Load answered.
  const _LoadParmsOut& out = report.loaded->out;
  auto note = [&](const std::string& text) { verdict.notes.push_back(text); };
  const unsigned index = PLUGIN_INDEX(out.id);
  if (index == dvr::kHighestPluginIndex) note("plug-in index 255 has no log-level slot: its level cannot be set");
  // Both ends are allowed: -1 and 100 pass without a note, -2 and 101 get one.
  if (out.logLevelDefault < -1 || out.logLevelDefault > 100) {
    note("default level " + std::to_string(out.logLevelDefault) + " is outside -1..100 and is ignored");
  }
  // The texts spell the IDs out, so a change to either constant has to be made in its text as
  // well.
  if (out.id == PLUGIN_ID_FIRST) note("ID 0x60000 puts the plug-in first in the plug-in order");
  if (out.id == PLUGIN_ID_KEEP_MAPPED) note("ID 0x470000 keeps the library mapped after Unload");
  // Matches anywhere in the name, but only in lower case.
  if (report.fileName.find("vomlet") != std::string::npos) {
    note("\"vomlet\" in the file name: loaded before every other plug-in");
  }
  // The core never calls through a missing entry point; the call is skipped.
  if (out.wantsWrite != 0 && !report.HasEntry(5)) note("asks for Write calls but exports no Write");
  // HasEntry takes a position in kEntryNames; as the texts here show, 3 is Close, 4 is Read, 5 is
  // Write and 7 is IOCTL. Reordering that table would attach these notes to the wrong functions.
  if (out.wantsReader != 0 && !report.HasEntry(4)) note("asks for a reader thread but exports no Read");
  if (out.wantsWorkerThread != 0 && !report.HasEntry(7)) note("asks for a worker thread but exports no IOCTL");
  // Independent of the note above: a plug-in that wants a worker thread and has no IOCTL gets
  // both.
  if (!report.HasEntry(7)) note("exports no IOCTL: configuration documents and supervisor packets cannot reach it");
  if (out.wantsWorkerThread != 0 && !report.HasEntry(3)) {
    note("has a worker thread but no Close: nothing tells the thread to end, and the core waits for it");
  }
  if (report.unloaded && (report.unloaded->result != 0 || report.unloaded->error != 0)) {
    note("Unload returned " + std::to_string(report.unloaded->result) + " error " +
         std::to_string(report.unloaded->error) + " (the core logs it and unloads all the same)");
  }
  AddMaskNotes(out, verdict);
  char holder[16];
  // Eight digits without the "0x" that HexId adds: ID 0x200000 appears as 00200000.
  std::snprintf(holder, sizeof holder, "%08llX", static_cast<unsigned long long>(out.id));
  for (const std::string& what : report.retainedAtUnload) {
    note(what + " retained and never released by Unload (the core would log it as \"leaked by plugin " + holder +
         "\")");
  }
  for (const std::string& text : report.childNotes) note(text);
}

// Masks for the class bits that carry the core's own records, when none of
// those records passes them; and masks that nothing is delivered through.
void AddMaskNotes(const _LoadParmsOut& out, Verdict& verdict) {
  bool anyMask = false;
  for (int i = 0; i < EVENT_CLASS_BIT_COUNT; ++i) {
    const uint64_t mask = out.subscriptions[i];
    // The close-order slot is left out altogether, so a plug-in that sets no other mask does not
    // get the note about nothing being delivered.
    if (mask == 0 || i == SUBSCRIPTION_CLOSE_ORDER) continue;
    anyMask = true;
    // Collects the records this mask misses. The first record that passes clears the list and ends
    // the search, so a note appears only if the class has core records and all of them miss. Two
    // records of which the second passes leave the list empty.
    std::string keys;
    for (const CoreRecordKind* kind : kCoreRecordKinds) {
      if (kind->subscription != i) continue;
      if (EVENT_MASK_CONTAINS(mask, EVENT_DELIVERY_KEY(kind->eventType))) {
        keys.clear();
        break;
      }
      keys += std::string(keys.empty() ? "" : ", ") + kind->name + " have the delivery key " +
              Hex64(EVENT_DELIVERY_KEY(kind->eventType));
    }
    if (!keys.empty()) {
      verdict.notes.push_back("mask " + Hex64(mask) + " for " + kClassBits[i].name +
                              " selects none of the core's records (" + keys + ")");
    }
  }
  if (anyMask && out.wantsWrite == 0 && out.wantsReader == 0) {
    verdict.notes.push_back(
        "has subscription masks but asks for neither Write calls nor a reader: nothing is delivered");
  }
}

// Entry points missing with C linkage, and the C++ functions standing for them.
void AddSymbolNotes(const Report& report, Verdict& verdict) {
  // HasEntry is false for all names when no list arrived, and each would then be reported as
  // missing.
  if (!report.entryPoints) return;
  for (int i = 0; i < 8; ++i) {
    if (report.HasEntry(i)) continue;
    const char* name = kEntryNames[i];
    bool mangled = false;
    // The search goes on after a match, because overloads or functions in different namespaces can
    // share one entry name; each gets a note.
    for (const MissingSymbol& symbol : report.missingSymbols) {
      if (symbol.name != name) continue;
      mangled = true;
      verdict.notes.push_back(std::string("missing symbol ") + name + ", but the C++ function " + symbol.demangled +
                              " is exported as " + symbol.mangled + ": declare the entry points extern \"C\"");
    }
    // Of the entry points with no C++ namesake, only Load is noted here.
    if (!mangled && i == 0) verdict.notes.push_back("missing symbol Load (no C++ function of that name either)");
  }
}

}  // namespace

// The tests run in a fixed order and the first that applies decides. A crash therefore outranks a
// wrong file name, and a library that could not be opened is reported as such and not as lacking
// Load.
Verdict Judge(const Report& report) {
  Verdict verdict;
  // Returns a copy of the shared verdict, so notes gathered before the refusal go out with it.
  auto refuse = [&](Outcome outcome, std::string reason) {
    verdict.outcome = outcome;
    verdict.refusal = std::move(reason);
    return verdict;
  };
  if (!report.toolError.empty()) return refuse(Outcome::kFailed, "inspector failed: " + report.toolError);
  // Comes before the crash and refusal tests, so that a plug-in refused for a missing Load still
  // shows which C++ function stands in its place.
  AddSymbolNotes(report, verdict);
  if (Crashed(report)) return refuse(Outcome::kFailed, CrashText(report));
  if (!dvr::IsPluginFileName(report.fileName)) {
    return refuse(Outcome::kRefused, "not loaded: the core only takes files whose name ends in \".so\"");
  }
  if (report.openError) return refuse(Outcome::kRefused, dvr::OpenFailedText(report.fileName, *report.openError));
  // Must follow the test of openError: HasEntry is also false when there is no entry point list.
  if (!report.HasEntry(0)) return refuse(Outcome::kRefused, dvr::MissingLoadText(report.fileName));
  // Load is exported and the child did not crash, yet no result came back. This also guards the
  // dereferences below.
  if (!report.loaded) return refuse(Outcome::kFailed, "no answer from Load");
  if (auto refusal = LoadRefusal(report.fileName, report.loaded->result, report.loaded->out)) {
    return refuse(Outcome::kRefused, *refusal);
  }
  // Reached by accepted plug-ins only; a refused one carries no more than the symbol notes.
  AddNotes(report, verdict);
  return verdict;
}

}  // namespace dvrtools::plugin_info
