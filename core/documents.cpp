// The builders of the core's documents and their publication as events.
#include "core/documents.h"

#include <cstring>
#include <filesystem>

#include "core/dvrcore.h"
#include "xml_store/xml_document.h"

namespace dvr {

namespace {

// Documents write 64-bit values as their low 32 bits read as a signed number.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

int32_t LevelAt(const LogLevelTable& table, unsigned index) { return index < table.size() ? table[index].load() : -1; }

}  // namespace

TiXmlElement* AddDocumentRoot(TiXmlDocument& document) {
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement("Qorv");
  document.LinkEndChild(root);
  root->SetAttribute("Delta", 0);
  return root;
}

void AddMemoryElement(TiXmlElement* root, bool throttling) {
  auto* memory = new TiXmlElement("Memory");
  root->LinkEndChild(memory);
  memory->SetAttribute("ID", kCoreDocumentId);
  memory->SetAttribute("Throttling", throttling ? 1 : 0);
}

TiXmlElement* AddModuleElement(TiXmlElement* parent, int32_t id, const std::string& name, const std::string& version) {
  auto* module = new TiXmlElement("Module");
  module->SetAttribute("ID", id);
  module->SetAttribute("Name", name.c_str());
  module->SetAttribute("Version", version.c_str());
  parent->LinkEndChild(module);
  return module;
}

void AddPluginElement(TiXmlElement* parent, int32_t id, const std::string& fileName, int32_t loadTime, int32_t openTime,
                      int32_t openCode, int32_t logLevel, int32_t defaultLogLevel) {
  auto* plugin = new TiXmlElement("Plugin");
  plugin->SetAttribute("ID", id);
  plugin->SetAttribute("Filename", fileName.c_str());
  plugin->SetAttribute("Opened", 1);  // every entry says 1, whatever Open returned
  plugin->SetAttribute("LoadTimeMs", loadTime);
  plugin->SetAttribute("OpenTimeMs", openTime);
  plugin->SetAttribute("OpenCode", openCode);
  plugin->SetAttribute("LogLevel", logLevel);
  plugin->SetAttribute("LogLevelDefault", defaultLogLevel);
  parent->LinkEndChild(plugin);
}

PluginTimeTotals AddPluginElements(TiXmlElement* coreModule, const std::string& executablePath,
                                   const PluginTable::Order_t& order, const LogLevelTable& logLevels,
                                   const LogLevelTable& defaultLogLevels) {
  AddPluginElement(coreModule, kCoreDocumentId, std::filesystem::path(executablePath).filename().string(), 0, 0, 0,
                   logLevels[0].load(), defaultLogLevels[0].load());
  // Summed unsigned so that an overflow wraps as signed 32-bit arithmetic does.
  uint32_t loadTotal = 0;
  uint32_t openTotal = 0;
  for (const PLUGININFO* plugin : order) {
    const int32_t loadTime = Low32(static_cast<uint64_t>(plugin->loadTimeMs));
    const int32_t openTime = Low32(static_cast<uint64_t>(plugin->openTimeMs));
    AddPluginElement(coreModule, Low32(plugin->id()), plugin->fileName, loadTime, openTime, plugin->openCode,
                     LevelAt(logLevels, plugin->index()), LevelAt(defaultLogLevels, plugin->index()));
    loadTotal += static_cast<uint32_t>(loadTime);
    openTotal += static_cast<uint32_t>(openTime);
  }
  return {static_cast<int32_t>(loadTotal), static_cast<int32_t>(openTotal)};
}

}  // namespace dvr

void dvrcore::PublishDocument(dvr::xml::XmlDocument& document, uint64_t eventClass) {
  std::string text;
  text << document;  // the library's compact stream printing

  _EventParmsIn in;
  std::memset(&in, 0, sizeof in);
  in.size = sizeof(_EventParmsIn);
  in.version = 1;
  in.length = static_cast<int32_t>(text.size());
  in.data = text.data();
  in.source = CORE_SOURCE_ID;
  in.eventClass = eventClass;
  in.eventType = EVENT_TYPE_HOST_DOCUMENT;
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  // The entry copies what it keeps, so the text may go when the call returns;
  // a refusal (for instance while stopping) is of no consequence here.
  PluginEvent(&in, &out);
}
