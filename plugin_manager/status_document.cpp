// The plug-in status document (plugins.xml), the element builders it shares
// with the core settings document, and the publication of any document as an
// event.
#include "plugin_manager/status_document.h"

#include <cstring>
#include <filesystem>

#include "core/dvrcore.h"
#include "event_bus/log.h"
#include "xml_store/xml_document.h"

namespace {

// The open code shown for a file the dynamic loader refused.
constexpr int32_t kRefusedOpenCode = 79;

// Documents write 64-bit values as their low 32 bits read as a signed number.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

int32_t LevelAt(const dvr::LogLevelTable& table, unsigned index) {
  return index < table.size() ? table[index].load() : -1;
}

}  // namespace

namespace dvr {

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

TiXmlElement* AddModuleElement(TiXmlElement* parent, int32_t id, const std::string& name,
                               const std::string& version) {
  auto* module = new TiXmlElement("Module");
  module->SetAttribute("ID", id);
  module->SetAttribute("Name", name.c_str());
  module->SetAttribute("Version", version.c_str());
  parent->LinkEndChild(module);
  return module;
}

void AddPluginElement(TiXmlElement* parent, int32_t id, const std::string& fileName, int32_t loadTime,
                      int32_t openTime, int32_t openCode, int32_t logLevel, int32_t defaultLogLevel) {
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

void dvrcore::WritePluginStatus() {
  dvr::kMainThread.AssertOnRole();
  dvr::xml::XmlDocument document;
  TiXmlElement* root = dvr::AddDocumentRoot(document);
  auto* modules = new TiXmlElement("Modules");
  root->LinkEndChild(modules);
  TiXmlElement* coreModule = dvr::AddModuleElement(modules, dvr::kCoreDocumentId, "Core", coreVersion);

  const dvr::PluginTimeTotals totals =
      dvr::AddPluginElements(coreModule, executablePath, loadedPlugins.Order(), logLevels, defaultLogLevels);
  modules->SetAttribute("TotalLoadTimeMs", totals.loadTimeMs);
  modules->SetAttribute("TotalOpenTimeMs", totals.openTimeMs);

  std::string daemonFileName;
  std::string daemonVersion;
  {
    dvr::MutexLock lock(queueMutex);
    daemonFileName = supervisorFileName;
    daemonVersion = supervisorVersion;
  }
  if (!daemonVersion.empty()) {
    auto* library = new TiXmlElement("Library");
    library->SetAttribute("Name", "kestruned");
    library->SetAttribute("Filename", daemonFileName.c_str());
    library->SetAttribute("Version", daemonVersion.c_str());
    coreModule->LinkEndChild(library);
  }

  // Refused files are numbered 1, 2, ... in file-name order; each one gets its
  // own Module (version = the loader's text) and a Plugin under the core's.
  int32_t number = 1;
  for (const auto& [fileName, loaderError] : failedPlugins) {
    dvr::AddModuleElement(modules, number, fileName, loaderError);
    dvr::AddPluginElement(coreModule, number, fileName, 0, 0, kRefusedOpenCode, -1, -1);
    ++number;
  }

  // Through the safe save, as core.xml is: a link planted under the name is
  // replaced, never written through. The text is the library's file layout all
  // the same. A failure changes nothing else.
  if (!document.SaveFileSafely("plugins.xml")) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "failed to save plugins.xml: %s",
               document.ErrorText().c_str());
  }
  PublishDocument(document, EVENT_CLASS_CONFIG);
}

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
