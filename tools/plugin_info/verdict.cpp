// Judge(): what the core would do with the plug-in, and what its author
// should know besides.
#include <cstdio>
#include <cstring>

#include "load_checks.h"
#include "report.h"

namespace plugin_info {

namespace {

std::string CrashText(const Report& report) {
  const ChildEnd& end = report.end;
  if (end.kind == ChildEnd::Kind::kTimedOut) {
    return std::string("did not return while ") + PhaseName(report.lastPhase) +
           " (the core would wait for it for ever)";
  }
  if (end.kind == ChildEnd::Kind::kExited) {
    return std::string("ended the process with exit code ") + std::to_string(end.value) + " while " +
           PhaseName(report.lastPhase) + " (the core would end with it)";
  }
  const char* description = strsignal(end.value);
  return std::string("crashed while ") + PhaseName(report.lastPhase) + ": signal " + std::to_string(end.value) +
         " (" + (description != nullptr ? description : "unknown") + ")" + " (the core would crash with it)";
}

bool Crashed(const Report& report) {
  return report.end.kind == ChildEnd::Kind::kSignaled || report.end.kind == ChildEnd::Kind::kTimedOut ||
         (report.end.kind == ChildEnd::Kind::kExited && report.lastPhase != Phase::kDone);
}

void AddNotes(const Report& report, Verdict& verdict) {
  const _LoadParmsOut& out = report.loaded->out;
  auto note = [&](const std::string& text) { verdict.notes.push_back(text); };
  const unsigned index = PLUGIN_INDEX(out.id);
  if (index == kHighestPluginIndex) note("plug-in index 255 has no log-level slot: its level cannot be set");
  if (out.logLevelDefault < -1 || out.logLevelDefault > 100) {
    note("default level " + std::to_string(out.logLevelDefault) + " is outside -1..100 and is ignored");
  }
  if (out.id == PLUGIN_ID_FIRST) note("ID 0x60000 puts the plug-in first in the plug-in order");
  if (out.id == PLUGIN_ID_KEEP_MAPPED) note("ID 0x470000 keeps the library mapped after Unload");
  if (report.fileName.find("vomlet") != std::string::npos) {
    note("\"vomlet\" in the file name: loaded before every other plug-in");
  }
  // The core never calls through a missing entry point; the call is skipped.
  if (out.wantsWrite != 0 && !report.HasEntry(5)) note("asks for Write calls but exports no Write");
  if (out.wantsReader != 0 && !report.HasEntry(4)) note("asks for a reader thread but exports no Read");
  if (out.wantsWorkerThread != 0 && !report.HasEntry(7)) note("asks for a worker thread but exports no IOCTL");
  if (!report.HasEntry(7)) note("exports no IOCTL: configuration documents and supervisor packets cannot reach it");
  if (out.wantsWorkerThread != 0 && !report.HasEntry(3)) {
    note("has a worker thread but no Close: nothing tells the thread to end, and the core waits for it");
  }
  if (report.unloaded && (report.unloaded->result != 0 || report.unloaded->error != 0)) {
    note("Unload returned " + std::to_string(report.unloaded->result) + " error " +
         std::to_string(report.unloaded->error) + " (the core logs it and unloads all the same)");
  }
}

}  // namespace

Verdict Judge(const Report& report) {
  Verdict verdict;
  auto refuse = [&](Outcome outcome, std::string reason) {
    verdict.outcome = outcome;
    verdict.refusal = std::move(reason);
    return verdict;
  };
  if (!report.toolError.empty()) return refuse(Outcome::kFailed, "inspector failed: " + report.toolError);
  if (Crashed(report)) return refuse(Outcome::kFailed, CrashText(report));
  if (!IsCandidateName(report.fileName)) {
    return refuse(Outcome::kRefused, "not loaded: the core only takes files whose name ends in \".so\"");
  }
  if (report.openError) return refuse(Outcome::kRefused, OpenFailedMessage(report.fileName, *report.openError));
  if (!report.HasEntry(0)) return refuse(Outcome::kRefused, MissingLoadMessage(report.fileName));
  if (!report.loaded) return refuse(Outcome::kFailed, "no answer from Load");
  if (auto refusal = LoadRefusal(report.fileName, report.loaded->result, report.loaded->out)) {
    return refuse(Outcome::kRefused, *refusal);
  }
  AddNotes(report, verdict);
  return verdict;
}

}  // namespace plugin_info
