#include <string>

#include "load_checks.h"
#include "names.h"
#include "output.h"

namespace plugin_info {

namespace {

std::string Quote(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);  // UTF-8 passes through; other bytes are the plug-in's business
        }
    }
  }
  return quoted + "\"";
}

std::string ShortHex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kFailed:
      return "failed";
  }
  return "?";
}

void PrintEvents(const Report& report, std::FILE* out) {
  std::fprintf(out, "\"events\":[");
  for (size_t i = 0; i < report.events.size(); ++i) {
    const RaisedEvent& raised = report.events[i];
    const _EventParmsIn& e = raised.event;
    std::fprintf(out,
                 "%s{\"phase\":%s,\"class\":%s,\"className\":%s,\"type\":%s,\"source\":%s,\"request\":%s,"
                 "\"length\":%d,\"level\":%llu,\"result\":%d,\"text\":%s}",
                 i == 0 ? "" : ",", Quote(PhaseName(raised.phase)).c_str(), Quote(Hex64(e.eventClass)).c_str(),
                 Quote(DescribeClassWord(e.eventClass, e.source)).c_str(), Quote(Hex64(e.eventType)).c_str(),
                 Quote(HexId(e.source)).c_str(), Quote(Hex64(e.request)).c_str(), e.length,
                 static_cast<unsigned long long>(EventLevel(&e)), raised.answer, Quote(raised.text).c_str());
  }
  std::fprintf(out, "]");
}

}  // namespace

void PrintJson(const Report& report, const Verdict& verdict, std::FILE* out) {
  std::fprintf(out, "{\"file\":%s,\"fileName\":%s,\"outcome\":\"%s\",\"accepted\":%s,\"reason\":%s,",
               Quote(report.path).c_str(), Quote(report.fileName).c_str(), OutcomeName(verdict.outcome),
               Bool(verdict.outcome == Outcome::kAccepted),
               verdict.outcome == Outcome::kAccepted ? "null" : Quote(verdict.refusal).c_str());
  if (report.loaded) {
    const _LoadParmsOut& o = report.loaded->out;
    std::fprintf(out,
                 "\"load\":{\"result\":%d,\"error\":%u},\"id\":%s,\"index\":%u,\"sourceName\":%s,"
                 "\"wantsWorkerThread\":%s,\"wantsReader\":%s,\"wantsWrite\":%s,\"logLevelDefault\":%d,"
                 "\"subscriptions\":[",
                 report.loaded->result, o.error, Quote(HexId(o.id)).c_str(), PLUGIN_INDEX(o.id),
                 Quote(SourceName(report.fileName)).c_str(), Bool(o.wantsWorkerThread != 0), Bool(o.wantsReader != 0),
                 Bool(o.wantsWrite != 0), o.logLevelDefault);
    for (int i = 0; i < 9; ++i) {
      std::fprintf(out, "%s{\"class\":%s,\"name\":%s,\"mask\":%s,\"passes\":[", i == 0 ? "" : ",",
                   Quote(ShortHex(kClassBits[i].bit)).c_str(), Quote(kClassBits[i].name).c_str(),
                   Quote(Hex64(o.subscriptions[i])).c_str());
      const auto matched = CoreRecordsMatched(kClassBits[i].bit, o.subscriptions[i]);
      for (size_t m = 0; m < matched.size(); ++m) std::fprintf(out, "%s%s", m == 0 ? "" : ",", Quote(matched[m]).c_str());
      std::fprintf(out, "]}");
    }
    std::fprintf(out, "],");
  } else {
    std::fprintf(out, "\"load\":null,");
  }
  std::fprintf(out, "\"entryPoints\":");
  if (report.entryPoints) {
    std::fprintf(out, "{");
    for (int i = 0; i < 8; ++i) std::fprintf(out, "%s\"%s\":%s", i == 0 ? "" : ",", kEntryNames[i], Bool(report.HasEntry(i)));
    std::fprintf(out, "},");
  } else {
    std::fprintf(out, "null,");
  }
  if (report.unloaded) {
    std::fprintf(out, "\"unload\":{\"result\":%d,\"error\":%u},", report.unloaded->result, report.unloaded->error);
  } else {
    std::fprintf(out, "\"unload\":null,");
  }
  PrintEvents(report, out);
  std::fprintf(out, ",\"notes\":[");
  for (size_t i = 0; i < verdict.notes.size(); ++i) {
    std::fprintf(out, "%s%s", i == 0 ? "" : ",", Quote(verdict.notes[i]).c_str());
  }
  std::fprintf(out, "]}\n");
}

}  // namespace plugin_info
