/*
 * Turns a report and its verdict into one JSON object on a single line. PrintJson sets the fields
 * in sequence and takes the event list and the life cycle as finished values from two helpers.
 * What the child did not deliver shows up as null or as absent keys, so a consumer has to allow
 * for both. Masks, class words and IDs are written as hexadecimal strings, which survive JSON
 * readers that hold numbers as doubles.
 */
#include <nlohmann/json.hpp>

#include <string>

#include "base/file_names.h"
#include "core_records.h"
#include "load_checks.h"
#include "names.h"
#include "output.h"

namespace dvrtools::plugin_info {

namespace {

// Fields keep the order in which they are set, so that the output reads like
// the text report.
using Json = nlohmann::ordered_json;

// No zero padding, unlike Hex64: the value 32 gives "0x20". The longest result is 18 characters
// and the terminator, which fits the buffer.
std::string ShortHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can
  // still warn about an enumerator that has no case.
  return "?";
}

Json Events(const Report& report) {
  // Made an array up front, so that a run without events prints [] and not null.
  Json events = Json::array();
  for (const RaisedEvent& raised : report.events) {
    const _EventParmsIn& e = raised.event;
    events.push_back({{"phase", PhaseName(raised.phase)},
                      {"class", Hex64(e.eventClass)},
                      {"className", DescribeClassWord(e.eventClass, e.source)},
                      {"type", Hex64(e.eventType)},
                      {"source", HexId(e.source)},
                      {"request", Hex64(e.request)},
                      {"length", e.length},
                      {"level", EventLevel(&e)},
                      {"result", raised.answer},
                      {"text", raised.text}});
  }
  return events;
}

Json Lifecycle(const Report& report) {
  Json steps = Json::array();
  for (const Step& step : report.steps) {
    Json entry = {{"step", PhaseName(step.phase)}, {"outcome", StepOutcomeName(step.outcome)}};
    // A step that did not run has no "milliseconds" key at all; a 0 would read as a measured time.
    if (step.outcome != Step::Outcome::kSkipped && step.outcome != Step::Outcome::kNotReached) {
      entry["milliseconds"] = step.took.count();
    }
    if (!step.detail.empty()) entry["detail"] = step.detail;
    steps.push_back(std::move(entry));
  }
  return {{"steps", std::move(steps)}, {"retainedAtUnload", report.retainedAtUnload}};
}

}  // namespace

void PrintJson(const Report& report, const Verdict& verdict, std::FILE* out) {
  Json json;
  json["file"] = report.path;
  json["fileName"] = report.fileName;
  json["outcome"] = OutcomeName(verdict.outcome);
  json["accepted"] = verdict.outcome == Outcome::kAccepted;
  // Both branches are wrapped in Json because the conditional operator needs one common type.
  json["reason"] = verdict.outcome == Outcome::kAccepted ? Json(nullptr) : Json(verdict.refusal);
  if (report.loaded) {
    const _LoadParmsOut& o = report.loaded->out;
    json["load"] = {{"result", report.loaded->result}, {"error", o.error}};
    json["id"] = HexId(o.id);
    json["index"] = PLUGIN_INDEX(o.id);
    json["sourceName"] = dvr::PluginSourceName(report.fileName);
    // The comparison turns the flag into a JSON true or false; the bare field would print as a
    // number.
    json["wantsWorkerThread"] = o.wantsWorkerThread != 0;
    json["wantsReader"] = o.wantsReader != 0;
    json["wantsWrite"] = o.wantsWrite != 0;
    json["logLevelDefault"] = o.logLevelDefault;
    Json subscriptions = Json::array();
    // Zero masks are listed too, unlike in the text report. Position i must mean the same class
    // bit in kClassBits and in the plug-in's subscriptions.
    for (int i = 0; i < EVENT_CLASS_BIT_COUNT; ++i) {
      subscriptions.push_back({{"class", ShortHex(kClassBits[i].bit)},
                               {"name", kClassBits[i].name},
                               {"mask", Hex64(o.subscriptions[i])},
                               {"passes", CoreRecordsMatched(kClassBits[i].bit, o.subscriptions[i])}});
    }
    json["subscriptions"] = std::move(subscriptions);
  } else {
    // Here "load" is the only key of this group: "id", "index", "subscriptions" and the rest are
    // absent.
    json["load"] = nullptr;
  }
  if (report.entryPoints) {
    Json entries = Json::object();
    for (int i = 0; i < 8; ++i) entries[kEntryNames[i]] = report.HasEntry(i);
    json["entryPoints"] = std::move(entries);
  } else {
    // Null means that no list of entry points arrived, which differs from a list in which each one
    // is false.
    json["entryPoints"] = nullptr;
  }
  Json missing = Json::array();
  for (const MissingSymbol& symbol : report.missingSymbols) {
    missing.push_back({{"name", symbol.name}, {"cppSymbol", symbol.mangled}, {"cppFunction", symbol.demangled}});
  }
  json["cppEntryPoints"] = std::move(missing);
  json["unload"] =
      report.unloaded ? Json{{"result", report.unloaded->result}, {"error", report.unloaded->error}} : Json(nullptr);
  json["events"] = Events(report);
  // The key exists only for a run with the life cycle requested.
  if (report.lifecycle) json["lifecycle"] = Lifecycle(report);
  json["notes"] = verdict.notes;
  // Texts are the plug-in's bytes: anything that is not UTF-8 is replaced.
  std::fprintf(out, "%s\n", json.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

}  // namespace dvrtools::plugin_info
