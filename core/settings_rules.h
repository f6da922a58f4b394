// How the core reads its settings file (core.xml) and settings updates: the
// throttling switch and the level rule. Shared by the core and the operator's
// settings tool, so that the tool shows and edits exactly what the core takes.
//
// Pure functions on a parsed tree; any thread, on a document it owns.
#ifndef DVRCORE_CORE_SETTINGS_RULES_H
#define DVRCORE_CORE_SETTINGS_RULES_H

#include <tinyxml.h>

#include <cstdint>

#include "dvrcore_plugin.h"

namespace dvr {

// The plug-in index of a document's ID attribute: bits 16-27 of the value taken
// as a 32-bit integer (the core's -2147483648 gives 0).
inline unsigned IndexOfId(int id) { return PLUGIN_INDEX(static_cast<uint32_t>(id)); }

// One Plugin entry by the level rule: ID and LogLevel both integers, an index
// with a slot (at most 254) and a level of -1..100. False: the entry is to be
// skipped.
inline bool ReadLevelEntry(const TiXmlElement& plugin, unsigned& index, int8_t& level) {
  int id = 0;
  int value = 0;
  if (plugin.QueryIntAttribute("ID", &id) != TIXML_SUCCESS) return false;
  if (plugin.QueryIntAttribute("LogLevel", &value) != TIXML_SUCCESS) return false;
  index = IndexOfId(id);
  if (index >= LOG_LEVEL_ARRAY_SIZE || value < -1 || value > 100) return false;
  level = static_cast<int8_t>(value);
  return true;
}

// Hands every Plugin entry of every Module below `modules` that passes the
// level rule to apply(index, level), in document order.
template <typename Apply>
void ForEachLevelEntry(const TiXmlElement& modules, Apply apply) {
  for (const TiXmlElement* module = modules.FirstChildElement("Module"); module != nullptr;
       module = module->NextSiblingElement("Module")) {
    for (const TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
         plugin = plugin->NextSiblingElement("Plugin")) {
      unsigned index = 0;
      int8_t level = 0;
      if (ReadLevelEntry(*plugin, index, level)) apply(index, level);
    }
  }
}

// The throttling switch of a core settings file's root: the first child named
// Memory, if it is an element whose Throttling reads as an integer, says
// whether it is on; otherwise `throttling` keeps its value.
inline void ReadThrottling(TiXmlElement& root, bool& throttling) {
  if (TiXmlElement* memory = TiXmlHandle(&root).FirstChild("Memory").ToElement()) {
    int value = 0;
    if (memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS) throttling = value != 0;
  }
}

// The first child named Modules of a core settings file's root, if it is an element.
inline TiXmlElement* ModulesOf(TiXmlElement& root) { return TiXmlHandle(&root).FirstChild("Modules").ToElement(); }

}  // namespace dvr

#endif  // DVRCORE_CORE_SETTINGS_RULES_H
