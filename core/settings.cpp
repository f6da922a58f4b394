// The core's configuration files: product.xml and core.xml read at start,
// core.xml saved and published as the core settings document, and settings
// updates received as configuration events.
//
// Threads: ReadSettings runs on the main thread before any other thread of the
// core exists; SaveCoreSettings on the main thread during the start and
// afterwards only on the I/O service thread (through ApplySettingsUpdate), so
// two saves of core.xml never overlap. Levels are atomic byte stores.
#include <tinyxml.h>

#include <string>

#include "base/log.h"
#include "core/documents.h"
#include "core/dvrcore.h"
#include "core/settings_rules.h"
#include "xml_store/xml_document.h"

namespace {

// Loads one settings file with its fallback and logs every file found there
// but not used: one that does not parse at 50 (the start goes on; its copy
// keeps the operator's text), one that cannot be read at 100. False when the
// core must not start: a file it cannot read, or a broken one it cannot keep,
// would otherwise be lost to the next save.
bool LoadSettingsFile(dvr::xml::XmlDocument& document, const char* name, bool& loaded) {
  loaded = document.LoadFileWithFallback(name);
  bool startable = true;
  for (const dvr::xml::FileProblem& problem : document.LoadProblems()) {
    const char* file = problem.name.c_str();
    const char* reason = problem.reason.c_str();
    const std::string at = problem.row > 0
                               ? " at row " + std::to_string(problem.row) + ", column " + std::to_string(problem.column)
                               : std::string();
    if (problem.condition == dvr::xml::FileCondition::kUnreadable) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "settings file %s cannot be read: %s; not starting",
                      file, reason);
      startable = false;
    } else if (problem.keptAs.empty()) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100,
                      "settings file %s does not parse (%s%s) and cannot be kept as %s.broken: %s; not starting", file,
                      reason, at.c_str(), file, problem.keepError.c_str());
      startable = false;
    } else {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "settings file %s does not parse: %s%s; kept as %s",
                      file, reason, at.c_str(), problem.keptAs.c_str());
    }
  }
  return startable;
}

}  // namespace

bool dvrcore::ReadSettings() {
  dvr::xml::XmlDocument product;
  bool loaded = false;
  if (!LoadSettingsFile(product, "product.xml", loaded)) return false;
  if (loaded) {
    if (TiXmlElement* root = product.FirstChildElement()) {
      if (TiXmlElement* element = TiXmlHandle(root).FirstChild("Product").ToElement()) {
        if (const char* family = element->Attribute("Family")) productFamily = family;
        if (const char* version = element->Attribute("Version")) coreVersion = version;
      }
    }
  }

  dvr::xml::XmlDocument settings;
  if (!LoadSettingsFile(settings, "core.xml", loaded)) return false;
  if (!loaded) return true;
  TiXmlElement* root = settings.FirstChildElement();
  if (root == nullptr) return true;
  dvr::ReadThrottling(*root, throttlingEnabled);
  TiXmlElement* modules = dvr::ModulesOf(*root);
  if (modules == nullptr) return true;
  dvr::ForEachLevelEntry(*modules, [this](unsigned index, int8_t level) { logLevels[index].store(level); });
  return true;
}

void dvrcore::SaveCoreSettings() {
  dvr::xml::XmlDocument document;
  TiXmlElement* root = dvr::AddDocumentRoot(document);
  dvr::AddMemoryElement(root, throttlingEnabled);

  auto* modules = new TiXmlElement("Modules");
  root->LinkEndChild(modules);
  TiXmlElement* coreModule = dvr::AddModuleElement(modules, dvr::kCoreDocumentId, "Core", coreVersion);
  // This may run on the I/O service thread, so the order is read from a snapshot.
  dvr::AddPluginElements(coreModule, executablePath, *loadedPlugins.Get(), logLevels, defaultLogLevels);

  // On failure the previous file stays in place; the document goes out all the
  // same, since it tells the plug-ins the levels in force.
  if (!document.SaveFileSafely("core.xml")) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50,
                    "failed to save core.xml: %s; the settings in force are not saved and the next start will not have "
                    "them",
                    document.ErrorText().c_str());
  }

  // The product element is for the published document only, never for the file.
  auto* productElement = new TiXmlElement("Product");
  productElement->SetAttribute("Family", productFamily.c_str());
  productElement->SetAttribute("Version", coreVersion.c_str());
  root->LinkEndChild(productElement);
  PublishDocument(document, EVENT_CLASS_CONFIG);
}

void dvrcore::ApplySettingsUpdate(const std::string& text) {
  dvr::xml::XmlDocument document;
  // The parse result is deliberately not examined: whatever the parser built
  // before an error is used.
  document.Parse(text.c_str());
  TiXmlElement* root = document.FirstChildElement();
  if (root == nullptr) return;
  // Only change requests (Delta 1) apply; full states such as the core's own
  // published documents carry 0 and come back through the broadcast.
  int delta = 0;
  if (root->QueryIntAttribute("Delta", &delta) != TIXML_SUCCESS || delta != 1) return;
  TiXmlElement* modules = root->FirstChildElement("Modules");
  if (modules == nullptr) return;

  bool changed = false;
  dvr::ForEachLevelEntry(*modules, [this, &changed](unsigned index, int8_t level) {
    if (logLevels[index].load() == level) return;
    logLevels[index].store(level);
    changed = true;
  });
  if (changed) SaveCoreSettings();
}
