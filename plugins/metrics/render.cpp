/*
 * Turns one Snapshot into the two answers of the HTTP endpoint: Prometheus text for /metrics and
 * indented JSON for /status. Both renderers read only the snapshot passed in and build their
 * result in local objects, so they need no lock and the figures in one answer belong together.
 * Numeric sources become names here, through SourceName and the snapshot's plug-in table. The
 * Prometheus side assembles label strings first and hands them to Exposition, which writes the
 * lines; the JSON side builds a document tree and serialises it at the end.
 */
#include "plugins/metrics/render.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

namespace dvrplugins::metrics {
namespace {

// A label value: backslash, double quote and line feed escaped.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The class word in lower-case hex without padding, so 64 gives 0x40. The longest result, 0x and
// 16 digits with the terminating zero, takes 19 of the 24 bytes.
std::string ClassWord(uint64_t eventClass) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(eventClass));
  return text;
}

// Collects the exposition text in call order. The format wants a family's HELP and TYPE lines
// ahead of its samples and all its samples in one group, so call Family once, then Sample for each
// series, before starting the next family.
class Exposition {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // labels: already rendered, e.g. index="34",name="democam"; may be empty.
  template <typename Value>
  void Sample(const char* name, const std::string& labels, Value value) {
    out_ << name;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Labels shared by the per-plug-in families, so that their series can be joined on them: ID
// 0x00220000 gives index="34",id="00220000",name="democam". Only the name needs escaping; the
// other two are digits.
std::string PluginLabels(const PluginEntry& p) {
  return "index=\"" + std::to_string(p.index) + "\",id=\"" + HexId(p.id) + "\",name=\"" + Escape(p.name) + "\"";
}

// An unknown source keeps its name label with an empty value, so the label set is the same for
// every series. A camera's source such as 0x00220003 shows its own ID but can take the name of
// plug-in 0x00220000.
std::string SourceLabels(const Snapshot& s, uint64_t source) {
  return "source=\"" + HexId(source) + "\",name=\"" + Escape(SourceName(s.plugins, source)) + "\"";
}

}  // namespace

std::string RenderPrometheus(const Snapshot& s) {
  Exposition e;
  e.Family("dvrcore_uptime_seconds", "gauge", "Seconds since the metrics plug-in was opened.");
  e.Sample("dvrcore_uptime_seconds", "", s.uptimeSeconds);

  e.Family("dvrcore_plugin_info", "gauge", "One series per plug-in in the status document (core included).");
  for (const auto& p : s.plugins) {
    // The value is a constant 1; the information is in the labels.
    e.Sample("dvrcore_plugin_info",
             PluginLabels(p) + ",file=\"" + Escape(p.file) + "\",loaded=\"" + (p.loaded ? "1" : "0") + "\"", 1);
  }
  e.Family("dvrcore_plugin_open_code", "gauge", "The result of the plug-in's Open (79: refused by the loader).");
  for (const auto& p : s.plugins) e.Sample("dvrcore_plugin_open_code", PluginLabels(p), p.openCode);
  e.Family("dvrcore_plugin_open_seconds", "gauge", "Time the plug-in's Open took.");
  // Dividing by 1000.0 rather than 1000 keeps the fraction: 250 ms gives 0.25, not 0.
  for (const auto& p : s.plugins) e.Sample("dvrcore_plugin_open_seconds", PluginLabels(p), p.openTimeMs / 1000.0);
  e.Family("dvrcore_plugin_load_seconds", "gauge", "Time the plug-in's Load took.");
  for (const auto& p : s.plugins) e.Sample("dvrcore_plugin_load_seconds", PluginLabels(p), p.loadTimeMs / 1000.0);
  e.Family("dvrcore_log_level", "gauge", "Log level in force for the plug-in's index (-1: none).");
  for (const auto& p : s.plugins) {
    // A plug-in the loader refused gets no level sample, which keeps it apart from a loaded one
    // reporting -1.
    if (p.loaded) e.Sample("dvrcore_log_level", PluginLabels(p), p.logLevel);
  }
  e.Family("dvrcore_log_level_default", "gauge", "The plug-in's declared default level (-1: none).");
  for (const auto& p : s.plugins) {
    if (p.loaded) e.Sample("dvrcore_log_level_default", PluginLabels(p), p.logLevelDefault);
  }

  // Without a known value the whole family is left out, since a 0 would claim that throttling is
  // switched off.
  if (s.throttlingEnabled) {
    e.Family("dvrcore_throttling_enabled", "gauge", "Whether memory throttling is switched on in core.xml.");
    e.Sample("dvrcore_throttling_enabled", "", *s.throttlingEnabled ? 1 : 0);
  }
  if (s.throttled) {
    e.Family("dvrcore_throttled", "gauge", "Whether video is throttled, as of the latest memory status document.");
    e.Sample("dvrcore_throttled", "", *s.throttled ? 1 : 0);
    e.Family("dvrcore_throttling_changed_timestamp_seconds", "gauge",
             "Wall-clock time of the latest memory status document.");
    e.Sample("dvrcore_throttling_changed_timestamp_seconds", "", s.throttlingTime);
  }

  e.Family("dvrcore_records_total", "counter", "Records delivered to the metrics plug-in, by source and class word.");
  // The map is walked once per family, because writing count and bytes in one pass would
  // interleave the samples of two families.
  for (const auto& [key, traffic] : s.records) {
    e.Sample("dvrcore_records_total", SourceLabels(s, key.first) + ",class=\"" + ClassWord(key.second) + "\"",
             traffic.count);
  }
  e.Family("dvrcore_record_bytes_total", "counter", "Payload bytes of those records.");
  for (const auto& [key, traffic] : s.records) {
    e.Sample("dvrcore_record_bytes_total", SourceLabels(s, key.first) + ",class=\"" + ClassWord(key.second) + "\"",
             traffic.bytes);
  }
  e.Family("dvrcore_log_lines_total", "counter", "Log texts delivered, by source and level (101: above 100).");
  for (const auto& [key, count] : s.logLines) {
    e.Sample("dvrcore_log_lines_total", SourceLabels(s, key.first) + ",level=\"" + std::to_string(key.second) + "\"",
             count);
  }
  e.Family("dvrcore_uncounted_records_total", "counter", "Records not counted by series because a table was full.");
  e.Sample("dvrcore_uncounted_records_total", "", s.overflow);
  return e.Text();
}

// Strings go in unescaped, since the JSON library escapes them itself; passing them through Escape
// would double the backslashes.
std::string RenderStatusJson(const Snapshot& s) {
  using nlohmann::json;
  // Starting from json::array() makes an empty table come out as [] instead of null.
  json plugins = json::array();
  for (const auto& p : s.plugins) {
    json entry = {{"index", p.index},
                  {"id", HexId(p.id)},
                  {"name", p.name},
                  {"file", p.file},
                  {"loaded", p.loaded},
                  {"open_code", p.openCode},
                  {"load_time_ms", p.loadTimeMs},
                  {"open_time_ms", p.openTimeMs},
                  {"log_level", p.logLevel},
                  {"log_level_default", p.logLevelDefault}};
    if (!p.loaded) entry["load_error"] = p.loadError;
    plugins.push_back(std::move(entry));
  }
  json records = json::array();
  for (const auto& [key, traffic] : s.records) {
    records.push_back({{"source", HexId(key.first)},
                       {"name", SourceName(s.plugins, key.first)},
                       {"class", ClassWord(key.second)},
                       {"count", traffic.count},
                       {"bytes", traffic.bytes}});
  }
  json logLines = json::array();
  for (const auto& [key, count] : s.logLines) {
    logLines.push_back({{"source", HexId(key.first)},
                        {"name", SourceName(s.plugins, key.first)},
                        {"level", key.second},
                        {"count", count}});
  }
  // The three keys are present in every answer; null means not known yet, as distinct from false.
  json throttling = {{"enabled", nullptr}, {"throttled", nullptr}, {"time", nullptr}};
  if (s.throttlingEnabled) throttling["enabled"] = *s.throttlingEnabled;
  if (s.throttled) {
    throttling["throttled"] = *s.throttled;
    throttling["time"] = s.throttlingTime;
  }
  const json document = {
      {"uptime_seconds", s.uptimeSeconds}, {"core", {{"version", s.coreVersion}, {"family", s.productFamily}}},
      {"plugins", std::move(plugins)},     {"throttling", std::move(throttling)},
      {"records", std::move(records)},     {"log_lines", std::move(logLines)},
      {"uncounted_records", s.overflow}};
  // Replace invalid UTF-8 (names and texts come from plug-ins) instead of throwing.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace dvrplugins::metrics
