/*
 * Folds delivered records and configuration documents into one running Snapshot that Take copies
 * out. Records bump capped counters, and memory status records from the core itself also update
 * the throttling state. A configuration document is tried as a plug-in table first and as core
 * settings otherwise. Levels from settings are kept apart, by plug-in index, and laid over the
 * table in Take, so the two documents may arrive in either order. Methods ending in Locked need
 * mutex_ held by the caller.
 */
#include "plugins/metrics/state.h"

#include <tinyxml.h>

#include "dvrcore_plugin.h"

namespace dvrplugins::metrics {
namespace {

// Adds to the series under key, or to overflow once the table is full.
template <typename Map, typename Add>
void Count(Map& series, const typename Map::key_type& key, uint64_t& overflow, Add add) {
  // Looking up before testing the size lets known series go on counting in a full table; a new key
  // then only raises overflow, and add does not run.
  auto it = series.find(key);
  if (it == series.end()) {
    if (series.size() >= MetricsState::kMaxSeries) {
      ++overflow;
      return;
    }
    it = series.emplace(key, typename Map::mapped_type{}).first;
  }
  add(it->second);
}

// Copies the bytes because Parse needs a terminated string. The returned element belongs to
// document, which must outlive it; null means there is no root element.
const TiXmlElement* ParseRoot(TiXmlDocument& document, const char* data, size_t length) {
  const std::string text(data, length);
  document.Parse(text.c_str());
  return document.RootElement();
}

}  // namespace

void MetricsState::OnRecord(uint64_t source, uint64_t eventClass, uint64_t eventType, uint64_t level, const char* data,
                            size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Count(state_.records, {source, eventClass}, state_.overflow, [&](Traffic& t) {
    ++t.count;
    t.bytes += length;
  });
  if ((eventClass & EVENT_CLASS_LOG) != 0 && (eventType & EVENT_TYPE_LOG_TEXT) != 0) {
    // Levels above 100 are not the core's; they share one series.
    Count(state_.logLines, {source, level > 100 ? 101 : level}, state_.overflow, [](uint64_t& n) { ++n; });
  }
  if ((eventClass & EVENT_CLASS_4) != 0 && (eventType & EVENT_TYPE_XML) != 0 && source == CORE_SOURCE_ID &&
      data != nullptr) {
    ApplyMemoryStatusLocked(data, length);
  }
}

void MetricsState::OnConfiguration(const char* data, size_t length) {
  // Parsed before the lock is taken, so that Take does not wait for it.
  auto table = dvrplugins::ParseStatusDocument(data, length);
  std::lock_guard<std::mutex> lock(mutex_);
  if (table) {
    state_.plugins = std::move(*table);
    for (const auto& entry : state_.plugins) {
      if (!entry.loaded) continue;
      // Only seeds a missing level: if settings already gave this index 20 and the table says 10,
      // 20 stays.
      levels_.try_emplace(entry.index, entry.logLevel);
      defaultLevels_.try_emplace(entry.index, entry.logLevelDefault);
    }
    return;
  }
  ApplySettingsLocked(data, length);
}

// The core settings document: <Qorv Delta="0"><Memory Throttling=".."/>
// <Modules><Module><Plugin ID LogLevel LogLevelDefault/>...</Module></Modules>
// <Product Family Version/></Qorv>. Updates (Delta 1) are requests the core
// may still refuse; the settings document it publishes afterwards is the truth.
void MetricsState::ApplySettingsLocked(const char* data, size_t length) {
  TiXmlDocument document;
  const TiXmlElement* root = ParseRoot(document, data, length);
  if (root == nullptr) return;
  // Stays 0 when the attribute is missing, so such a document counts as a full one.
  int delta = 0;
  root->QueryIntAttribute("Delta", &delta);
  const TiXmlElement* product = root->FirstChildElement("Product");
  const TiXmlElement* memory = root->FirstChildElement("Memory");
  // Tested before anything is stored, so a rejected document changes nothing.
  if (delta != 0 || product == nullptr || memory == nullptr) return;

  int throttling = 0;
  if (memory->QueryIntAttribute("Throttling", &throttling) == TIXML_SUCCESS) state_.throttlingEnabled = throttling != 0;
  if (const char* version = product->Attribute("Version")) state_.coreVersion = version;
  if (const char* family = product->Attribute("Family")) state_.productFamily = family;
  const TiXmlElement* modules = root->FirstChildElement("Modules");
  for (const TiXmlElement* module = modules != nullptr ? modules->FirstChildElement("Module") : nullptr;
       module != nullptr; module = module->NextSiblingElement("Module")) {
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
         plugin = plugin->NextSiblingElement("Plugin")) {
      int id = 0, level = -1, levelDefault = -1;
      if (plugin->QueryIntAttribute("ID", &id) != TIXML_SUCCESS) continue;
      // The cast keeps the bits of an ID that reads as negative: -2147483648 becomes 0x80000000.
      const unsigned index = PLUGIN_INDEX(static_cast<uint32_t>(id));
      if (plugin->QueryIntAttribute("LogLevel", &level) == TIXML_SUCCESS) levels_[index] = level;
      if (plugin->QueryIntAttribute("LogLevelDefault", &levelDefault) == TIXML_SUCCESS) {
        defaultLevels_[index] = levelDefault;
      }
    }
  }
}

// <Qorv><Memory ID="-2147483648" Throttling="0|1" Time="seconds"/></Qorv>
void MetricsState::ApplyMemoryStatusLocked(const char* data, size_t length) {
  TiXmlDocument document;
  const TiXmlElement* root = ParseRoot(document, data, length);
  const TiXmlElement* memory = root != nullptr ? root->FirstChildElement("Memory") : nullptr;
  int throttled = 0, time = 0;
  // Both attributes must parse before either is stored, so the flag and its time come from the
  // same document.
  if (memory == nullptr || memory->QueryIntAttribute("Throttling", &throttled) != TIXML_SUCCESS ||
      memory->QueryIntAttribute("Time", &time) != TIXML_SUCCESS) {
    return;
  }
  state_.throttled = throttled != 0;
  state_.throttlingTime = time;
}

Snapshot MetricsState::Take() const {
  Snapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = state_;
    for (auto& entry : snapshot.plugins) {
      if (!entry.loaded) continue;
      // Done under the lock that covers the copy, so table and levels belong to the same moment.
      if (auto it = levels_.find(entry.index); it != levels_.end()) entry.logLevel = it->second;
      if (auto it = defaultLevels_.find(entry.index); it != defaultLevels_.end()) entry.logLevelDefault = it->second;
    }
  }
  snapshot.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  return snapshot;
}

}  // namespace dvrplugins::metrics
