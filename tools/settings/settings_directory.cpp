/*
 * Turns a directory's core.xml into the CoreSettings that the commands work from, and formats
 * paths, errors and plug-ins alike for them. LoadCoreSettings picks the file, then ReadEntries
 * fills the throttling switch, the levels and the plug-in list from its root. A missing file is a
 * successful, empty result; an unusable one is a failure with a diagnostic.
 */
#include "tools/settings/settings_directory.h"

#include <cstdio>

#include "base/file_names.h"
#include "core/documents.h"
#include "core/settings_rules.h"

namespace dvrtools::settings {

// "/data" and "/data/" both give "/data/core.xml"; an empty directory gives the bare name,
// relative to the current directory.
std::string PathIn(const std::string& directory, const std::string& name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string Diagnostic(const std::string& path, const dvr::xml::XmlDocument& document) {
  std::string line = path;
  if (document.ErrorLine() > 0) {
    line += ':';
    line += std::to_string(document.ErrorLine());
    line += ':';
    line += std::to_string(document.ErrorColumn());
  }
  line += ": error: ";
  line += document.ErrorText();
  return line;
}

std::string Identity(unsigned index, uint32_t id, const std::string& name) {
  // The longest text is 10 digits, 8 hex digits and two spaces, 20 characters plus the terminator,
  // so 32 bytes are enough. The name is appended afterwards because its length has no bound.
  char text[32];
  std::snprintf(text, sizeof text, "%u %08X ", index, id);
  std::string identity(text);
  identity += name;
  return identity;
}

namespace {

void ReadEntries(CoreSettings& settings) {
  TiXmlElement* root = settings.document.FirstChildElement();
  if (root == nullptr) return;
  dvr::ReadThrottling(*root, settings.throttling);
  TiXmlElement* modules = dvr::ModulesOf(*root);
  if (modules == nullptr) return;
  // Must run before the loop below, which looks levels up by index. With two entries for index 36,
  // levels 20 then 50, the map ends at 50 and both entries show 50.
  dvr::ForEachLevelEntry(*modules, [&settings](unsigned index, int8_t level) { settings.levels[index] = level; });
  for (TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
       module = module->NextSiblingElement("Module")) {
    for (TiXmlElement* plugin = module->FirstChildElement("Plugin"); plugin != nullptr;
         plugin = plugin->NextSiblingElement("Plugin")) {
      int id = 0;
      // Without an integer ID there is no index to list the entry under.
      if (plugin->QueryIntAttribute("ID", &id) != TIXML_SUCCESS) continue;
      PluginEntry entry;
      entry.index = dvr::IndexOfId(id);
      entry.id = static_cast<uint32_t>(id);
      const char* fileName = plugin->Attribute("Filename");
      // Lower case matters: IndexOfName lowers the operator's text and compares it with this name
      // exactly.
      entry.name = id == dvr::kCoreDocumentId ? "core" : dvr::AsciiLower(dvr::FileStem(fileName ? fileName : "?"));
      if (const auto level = settings.levels.find(entry.index); level != settings.levels.end()) {
        entry.level = level->second;
      }
      const char* defaultLevel = plugin->Attribute("LogLevelDefault");
      entry.defaultLevel = defaultLevel ? defaultLevel : "-";
      settings.plugins.push_back(entry);
    }
  }
}

}  // namespace

bool LoadCoreSettings(const std::string& directory, CoreSettings& settings, std::string& diagnostic) {
  // The core's fallback load, without its repairs: the backup counts only
  // when the file itself is missing (the core would then put it back).
  settings.path = PathIn(directory, "core.xml");
  dvr::xml::FileCondition condition = settings.document.LoadFileChecked(settings.path);
  if (condition == dvr::xml::FileCondition::kMissing) {
    const std::string backup = settings.path + ".bak";
    condition = settings.document.LoadFileChecked(backup);
    // The path moves only to a backup that is there, so diagnostics name the file actually tried.
    if (condition != dvr::xml::FileCondition::kMissing) settings.path = backup;
  }
  if (condition == dvr::xml::FileCondition::kMissing) {
    // Drops what the failed loads left behind, since an edit builds a new root in this document.
    settings.document.Clear();
    settings.document.ClearError();
    return true;
  }
  // An unparsable core.xml ends here; its backup is not tried.
  if (condition != dvr::xml::FileCondition::kLoaded) {
    diagnostic = Diagnostic(settings.path, settings.document);
    return false;
  }
  settings.exists = true;
  ReadEntries(settings);
  return true;
}

}  // namespace dvrtools::settings
