#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "base/file_names.h"
#include "core/directory_lock.h"
#include "core/documents.h"
#include "core/settings_rules.h"
#include "tools/settings/commands.h"
#include "tools/settings/settings_directory.h"

namespace dvrtools::settings {
namespace {

// A whole decimal integer within [low, high].
bool ParseInteger(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// The root of a core settings file that does not exist yet, in the core's own
// layout: Memory with throttling on, Modules with the core's Module. The core
// completes it at its next start.
TiXmlElement* NewCoreSettings(dvr::xml::XmlDocument& document) {
  TiXmlElement* root = dvr::AddDocumentRoot(document);
  dvr::AddMemoryElement(root, true);
  auto* modules = new TiXmlElement("Modules");
  root->LinkEndChild(modules);
  dvr::AddModuleElement(modules, dvr::kCoreDocumentId, "Core", "");
  return root;
}

// What an edit does to core.xml's root. Returns false after reporting why it
// changes nothing; true with the line that reports the change once saved.
using Change = std::function<bool(CoreSettings&, TiXmlElement&, std::string& done)>;

// Holds the directory's lock (so that no core starts meanwhile), loads
// core.xml, lets `change` edit its root and saves it with the core's safe save.
int EditCoreSettings(const std::string& directory, const Change& change) {
  bool heldElsewhere = false;
  std::string reason;
  const int lock = dvr::LockDirectory(directory, heldElsewhere, reason);
  if (lock < 0) {
    if (heldElsewhere) {
      std::fprintf(stderr,
                   "%s: a core runs in %s (it holds the directory's lock): stop it first, or change the level while "
                   "it runs with a settings update\n",
                   kToolName, directory.c_str());
    } else {
      std::fprintf(stderr, "%s: cannot lock %s: %s\n", kToolName, directory.c_str(), reason.c_str());
    }
    return kExitErrors;
  }
  CoreSettings settings;
  std::string diagnostic;
  int result = kExitErrors;
  if (!LoadCoreSettings(directory, settings, diagnostic)) {
    std::fprintf(stderr, "%s: %s\n%s: nothing changed; mend the file first\n", kToolName, diagnostic.c_str(),
                 kToolName);
  } else {
    TiXmlElement* root = settings.exists ? settings.document.FirstChildElement() : NewCoreSettings(settings.document);
    const std::string target = PathIn(directory, "core.xml");
    std::string done;
    if (root == nullptr) {
      std::fprintf(stderr, "%s: %s has no root element; nothing changed\n", kToolName, settings.path.c_str());
    } else if (change(settings, *root, done)) {
      if (settings.document.SaveFileSafely(target)) {
        std::printf("%s\n", done.c_str());
        result = kExitOk;
      } else {
        std::fprintf(stderr, "%s: cannot save %s: %s\n", kToolName, target.c_str(),
                     settings.document.ErrorText().c_str());
      }
    }
  }
  ::close(lock);
  return result;
}

// The index of the plug-in that core.xml records under `name` (as `show`
// prints it). False after reporting why there is none.
bool IndexOfName(const CoreSettings& settings, const std::string& name, unsigned& index) {
  std::set<unsigned> found;
  for (const PluginEntry& entry : settings.plugins) {
    if (entry.name == dvr::AsciiLower(name)) found.insert(entry.index);
  }
  if (found.size() == 1) {
    index = *found.begin();
    return true;
  }
  std::fprintf(stderr, "%s: %s plug-in named %s in %s (see %s show)\n", kToolName,
               found.empty() ? "no" : "more than one index for the", name.c_str(), settings.path.c_str(), kToolName);
  return false;
}

// The module a new Plugin entry joins: the core's, else the first, else a new core Module.
TiXmlElement* ModuleForNewEntry(TiXmlElement& root) {
  TiXmlElement* modules = dvr::ModulesOf(root);
  if (modules == nullptr) {
    modules = new TiXmlElement("Modules");
    root.LinkEndChild(modules);
  }
  TiXmlElement* first = modules->FirstChildElement("Module");
  for (TiXmlElement* module = first; module != nullptr; module = module->NextSiblingElement("Module")) {
    int id = 0;
    if (module->QueryIntAttribute("ID", &id) == TIXML_SUCCESS && id == dvr::kCoreDocumentId) return module;
  }
  return first != nullptr ? first : dvr::AddModuleElement(modules, dvr::kCoreDocumentId, "Core", "");
}

}  // namespace

int SetLevel(const std::string& directory, const std::string& plugin, const std::string& levelText) {
  long level = 0;
  if (!ParseInteger(levelText, -1, 100, level)) {
    std::fprintf(stderr, "%s: a level runs from -1 (none) to 100: %s\n", kToolName, levelText.c_str());
    return kExitUsage;
  }
  const bool byIndex = plugin.find_first_not_of("0123456789") == std::string::npos;
  long number = 0;
  if (byIndex && !ParseInteger(plugin, 0, LOG_LEVEL_ARRAY_SIZE - 1, number)) {
    std::fprintf(stderr, "%s: an index runs from 0 to %d: %s\n", kToolName, LOG_LEVEL_ARRAY_SIZE - 1, plugin.c_str());
    return kExitUsage;
  }
  return EditCoreSettings(directory, [&](CoreSettings& settings, TiXmlElement& root, std::string& done) {
    unsigned index = static_cast<unsigned>(number);
    if (!byIndex && !IndexOfName(settings, plugin, index)) return false;
    // Every entry of the index gets the level: the core keeps one per index.
    if (TiXmlElement* modules = dvr::ModulesOf(root)) {
      for (TiXmlElement* module = modules->FirstChildElement("Module"); module != nullptr;
           module = module->NextSiblingElement("Module")) {
        for (TiXmlElement* entry = module->FirstChildElement("Plugin"); entry != nullptr;
             entry = entry->NextSiblingElement("Plugin")) {
          int id = 0;
          if (entry->QueryIntAttribute("ID", &id) == TIXML_SUCCESS && dvr::IndexOfId(id) == index) {
            entry->SetAttribute("LogLevel", static_cast<int>(level));
          }
        }
      }
    }
    std::string shown;
    for (const PluginEntry& entry : settings.plugins) {
      if (entry.index == index && shown.empty()) shown = Identity(entry.index, entry.id, entry.name);
    }
    if (shown.empty()) {
      // No entry yet: one with the index's first ID, which the level rule reads like any other.
      const int id = index == 0 ? dvr::kCoreDocumentId : static_cast<int>(index << 16);
      auto* entry = new TiXmlElement("Plugin");
      entry->SetAttribute("ID", id);
      entry->SetAttribute("LogLevel", static_cast<int>(level));
      ModuleForNewEntry(root)->LinkEndChild(entry);
      shown = Identity(index, static_cast<uint32_t>(id), index == 0 ? "core" : "?");
    }
    const auto previous = settings.levels.find(index);
    done = shown + ": level " + std::to_string(level) + " (was " +
           std::to_string(previous != settings.levels.end() ? previous->second : -1) + ")";
    return true;
  });
}

int SetThrottling(const std::string& directory, const std::string& onOrOff) {
  if (onOrOff != "on" && onOrOff != "off") {
    std::fprintf(stderr, "%s: throttling is on or off: %s\n", kToolName, onOrOff.c_str());
    return kExitUsage;
  }
  const bool on = onOrOff == "on";
  return EditCoreSettings(directory, [on](CoreSettings& settings, TiXmlElement& root, std::string& done) {
    TiXmlElement* memory = TiXmlHandle(&root).FirstChild("Memory").ToElement();
    if (memory == nullptr) {
      // The first child, where the core writes it.
      TiXmlElement fresh("Memory");
      fresh.SetAttribute("ID", dvr::kCoreDocumentId);
      TiXmlNode* inserted =
          root.FirstChild() != nullptr ? root.InsertBeforeChild(root.FirstChild(), fresh) : root.InsertEndChild(fresh);
      memory = inserted->ToElement();
    }
    memory->SetAttribute("Throttling", on ? 1 : 0);
    done = std::string("throttling: ") + (on ? "on" : "off") + " (was " + (settings.throttling ? "on" : "off") + ")";
    return true;
  });
}

}  // namespace dvrtools::settings
