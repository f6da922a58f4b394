// The plug-in status document (plugins.xml): written and published once the
// plug-ins are open.
#include "base/log.h"
#include "core/documents.h"
#include "core/dvrcore.h"
#include "xml_store/xml_document.h"

namespace {

// The open code shown for a file the dynamic loader refused.
constexpr int32_t kRefusedOpenCode = 79;

}  // namespace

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
