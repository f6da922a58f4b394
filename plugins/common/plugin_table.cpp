/*
 * Turns the text of a plug-in status document into a flat list of entries and finds the name that
 * belongs to a source ID. ParseStatusDocument walks the modules twice, first gathering the refused
 * files, then joining them to the plug-ins listed under the core, so the order of the modules does
 * not matter. SourceName searches the resulting list; no state is kept between calls.
 */
#include "plugins/common/plugin_table.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdio>

#include "dvrcore_plugin.h"

namespace dvrplugins {
namespace {

int IntAttribute(const TiXmlElement& element, const char* name, int fallback) {
  int value = fallback;
  return element.QueryIntAttribute(name, &value) == TIXML_SUCCESS ? value : fallback;
}

// The step through uint32_t prevents sign extension: an ID written as -65536 becomes 0xFFFF0000,
// with the upper 32 bits clear. A missing or non-numeric ID gives 0.
uint64_t IdAttribute(const TiXmlElement& element) { return static_cast<uint32_t>(IntAttribute(element, "ID", 0)); }

// The file name's stem (up to its last '.') in lower case, as the core names
// a plug-in in its console lines.
std::string ConsoleName(const std::string& file) {
  // Without a dot find_last_of returns npos and the whole name is kept.
  std::string stem = file.substr(0, file.find_last_of('.'));
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return stem;
}

}  // namespace

std::optional<std::vector<PluginEntry>> ParseStatusDocument(const char* data, size_t length) {
  // The copy supplies the terminating null that Parse needs; `data` may lack one.
  const std::string text(data, length);
  TiXmlDocument document;
  document.Parse(text.c_str());
  const TiXmlElement* root = document.RootElement();
  const TiXmlElement* modules = root != nullptr ? root->FirstChildElement("Modules") : nullptr;
  // Only the status document's Modules carries the totals.
  if (modules == nullptr || modules->Attribute("TotalLoadTimeMs") == nullptr) return std::nullopt;

  // Refused files appear twice: a Plugin under the core's Module and a Module
  // of their own (ID n, Name = file name, Version = the loader's text).
  std::vector<std::pair<uint64_t, std::string>> refused;
  // Runs parallel to refused: errors[i] belongs to refused[i].
  std::vector<std::string> errors;
  for (const TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
       module = module->NextSiblingElement("Module")) {
    if (IdAttribute(*module) == CORE_SOURCE_ID) continue;
    const char* name = module->Attribute("Name");
    const char* version = module->Attribute("Version");
    refused.emplace_back(IdAttribute(*module), name != nullptr ? name : "");
    errors.emplace_back(version != nullptr ? version : "");
  }

  std::vector<PluginEntry> entries;
  for (const TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
       module = module->NextSiblingElement("Module")) {
    if (IdAttribute(*module) != CORE_SOURCE_ID) continue;
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
         plugin = plugin->NextSiblingElement("Plugin")) {
      PluginEntry entry;
      entry.id = IdAttribute(*plugin);
      entry.index = PLUGIN_INDEX(entry.id);
      if (const char* file = plugin->Attribute("Filename")) entry.file = file;
      entry.name = entry.id == CORE_SOURCE_ID ? "core" : ConsoleName(entry.file);
      entry.openCode = IntAttribute(*plugin, "OpenCode", 0);
      entry.loadTimeMs = IntAttribute(*plugin, "LoadTimeMs", 0);
      entry.openTimeMs = IntAttribute(*plugin, "OpenTimeMs", 0);
      entry.logLevel = IntAttribute(*plugin, "LogLevel", -1);
      entry.logLevelDefault = IntAttribute(*plugin, "LogLevelDefault", -1);
      for (size_t i = 0; i < refused.size(); ++i) {
        // Number and file name must both match, since a refused file's running number could equal
        // a loaded plug-in's ID.
        if (refused[i].first == entry.id && refused[i].second == entry.file) {
          entry.loaded = false;
          entry.loadError = errors[i];
        }
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::string SourceName(const std::vector<PluginEntry>& plugins, uint64_t source) {
  if (source == CORE_SOURCE_ID) return "core";
  // The exact ID is tried against all entries before the one with its low 16 bits cleared:
  // 0x00030002 falls back to 0x00030000.
  for (const uint64_t id : {source, static_cast<uint64_t>(source & ~0xFFFFULL)}) {
    for (const PluginEntry& entry : plugins) {
      if (entry.loaded && entry.id == id) return entry.name;
    }
  }
  return {};
}

std::string HexId(uint64_t id) {
  // Only the low 32 bits are printed, so eight digits and the terminator fit: 0x2A gives 0000002A.
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id & 0xFFFFFFFFu));
  return text;
}

}  // namespace dvrplugins
