// The plug-in table as the core describes it in its plug-in status document
// (the configuration document it publishes once, after every plug-in is open,
// and saves as plugins.xml), and the source names the core prints on its
// console, for the first-party plug-ins that report on other sources.
//
// A plug-in cannot see the core's own tables: it learns them from the
// documents offered to it through IOCTL code 2. Plain functions, no state;
// callable from any thread.
#ifndef DVRCORE_PLUGINS_COMMON_PLUGIN_TABLE_H
#define DVRCORE_PLUGINS_COMMON_PLUGIN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dvrplugins {

// One Plugin element of the status document. The core's own entry has the ID
// 0x80000000 and the name "core"; a file the dynamic loader refused has
// loaded = false, its number in `id`, and the loader's text in `loadError`.
struct PluginEntry {
  uint64_t id = 0;     // the low 32 bits of the plug-in ID, as the document carries it
  unsigned index = 0;  // bits 16-27 of id
  std::string name;    // the console name: the file name's stem in lower case
  std::string file;    // Filename
  bool loaded = true;
  std::string loadError;
  int openCode = 0;
  int loadTimeMs = 0;
  int openTimeMs = 0;
  int logLevel = -1;
  int logLevelDefault = -1;
};

// The entries of the plug-in status document in `data` (length bytes, not
// necessarily zero-terminated), in document order; nothing when the document
// is another one (settings, memory status, an update).
std::optional<std::vector<PluginEntry>> ParseStatusDocument(const char* data, size_t length);

// The console name of a source: the plug-in whose ID equals the source, else
// the plug-in whose ID equals the source without its low 16 bits (a camera
// number); "core" for the core's ID; empty when unknown.
std::string SourceName(const std::vector<PluginEntry>& plugins, uint64_t source);

// "00220000": the low 32 bits of an ID in eight upper-case hex digits.
std::string HexId(uint64_t id);

}  // namespace dvrplugins

#endif  // DVRCORE_PLUGINS_COMMON_PLUGIN_TABLE_H
