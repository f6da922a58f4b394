// What the settings tool's commands share: the files of a working directory,
// core.xml loaded as the core takes it, the plug-in entries it records, and
// how a plug-in and an unusable file are shown. Single-threaded tool.
#ifndef DVRCORE_TOOLS_SETTINGS_SETTINGS_DIRECTORY_H
#define DVRCORE_TOOLS_SETTINGS_SETTINGS_DIRECTORY_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "xml_store/xml_document.h"

namespace dvrtools::settings {

inline constexpr int kExitOk = 0;
inline constexpr int kExitErrors = 1;  // errors found, or a change refused or failed
inline constexpr int kExitUsage = 2;

inline constexpr const char* kToolName = "dvrcore-settings";

// DIR/name.
std::string PathIn(const std::string& directory, const std::string& name);

// "PATH:ROW:COLUMN: error: TEXT" for the document's last error ("PATH: error:
// TEXT" when it has no position).
std::string Diagnostic(const std::string& path, const dvr::xml::XmlDocument& document);

// A plug-in as every tool and document shows it: index, hex ID and name, e.g.
// "36 00240000 motion".
std::string Identity(unsigned index, uint32_t id, const std::string& name);

// One Plugin entry of core.xml.
struct PluginEntry {
  unsigned index = 0;
  uint32_t id = 0;
  std::string name;          // the core's name for it: "core", or the file name's stem in lower case
  int level = -1;            // the level the next start takes for its index (-1: none)
  std::string defaultLevel;  // LogLevelDefault as written, "-" when absent
};

// core.xml of a directory, as the next start will take it.
struct CoreSettings {
  dvr::xml::XmlDocument document;
  std::string path;     // the file that was loaded, or DIR/core.xml when neither exists
  bool exists = false;  // false: neither core.xml nor a backup left by a save; the document is empty
  bool throttling = true;
  std::map<unsigned, int> levels;  // index -> level, by the core's level rule (later entries win)
  std::vector<PluginEntry> plugins;
};

// Loads DIR/core.xml, or the backup an interrupted save left when it is
// missing, without changing any file. False with `diagnostic` when the file
// that the core would read cannot be used (it does not parse, or cannot be read).
bool LoadCoreSettings(const std::string& directory, CoreSettings& settings, std::string& diagnostic);

}  // namespace dvrtools::settings

#endif  // DVRCORE_TOOLS_SETTINGS_SETTINGS_DIRECTORY_H
