// The core's XML documents: the builders they share (the plug-in status
// document, the core settings document, the memory status document and the
// settings tool's copies of them) and, in documents.cpp, their publication as
// an event (dvrcore::PublishDocument).
//
// The builders only build trees: any thread may call them on a document it
// owns. The caller reads the core's tables (PluginTable snapshot or Order(),
// the level tables) under the rules of the thread it runs on.
#ifndef DVRCORE_CORE_DOCUMENTS_H
#define DVRCORE_CORE_DOCUMENTS_H

#include <tinyxml.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/plugin_table.h"
#include "dvrcore_plugin.h"

namespace dvr {

// The core's source ID as every document writes it: 0x80000000 read as a signed 32-bit number.
inline constexpr int32_t kCoreDocumentId = static_cast<int32_t>(static_cast<uint32_t>(CORE_SOURCE_ID));

// Starts a document of a full state: appends the declaration (no attributes)
// and the root <Qorv Delta=0> (updates carry 1) to document; returns the root,
// owned by document.
TiXmlElement* AddDocumentRoot(TiXmlDocument& document);

// Appends <Memory ID=core Throttling=1|0> (the core settings document's first
// child) to root.
void AddMemoryElement(TiXmlElement* root, bool throttling);

// Appends <Module ID Name Version> (attributes in that order) to parent and
// returns the linked element, owned by parent.
TiXmlElement* AddModuleElement(TiXmlElement* parent, int32_t id, const std::string& name, const std::string& version);

// Appends <Plugin ID Filename Opened=1 LoadTimeMs OpenTimeMs OpenCode LogLevel
// LogLevelDefault> (attributes in that order) to parent.
void AddPluginElement(TiXmlElement* parent, int32_t id, const std::string& fileName, int32_t loadTime, int32_t openTime,
                      int32_t openCode, int32_t logLevel, int32_t defaultLogLevel);

using LogLevelTable = std::array<std::atomic<int8_t>, LOG_LEVEL_ARRAY_SIZE>;

// The sums of the LoadTimeMs and OpenTimeMs values written, in signed 32-bit arithmetic.
struct PluginTimeTotals {
  int32_t loadTimeMs = 0;
  int32_t openTimeMs = 0;
};

// Appends to the core's Module the core's own Plugin (file name of
// executablePath, times and open code 0, levels of index 0), then one Plugin
// per record of order: its ID and times as their low 32 bits read as signed,
// its open code, and its levels (-1 for index 255, which has no slot).
PluginTimeTotals AddPluginElements(TiXmlElement* coreModule, const std::string& executablePath,
                                   const PluginTable::Order_t& order, const LogLevelTable& logLevels,
                                   const LogLevelTable& defaultLogLevels);

}  // namespace dvr

#endif  // DVRCORE_CORE_DOCUMENTS_H
