// How the core names a plug-in to people: its source name (the file name's
// stem in lower case, as log lines show it), its identity (index, hex ID and
// name together, e.g. "36 00240000 motion") and the names of the threads the
// core runs for it. Pure functions, any thread.
#ifndef DVRCORE_CORE_PLUGIN_IDENTITY_H
#define DVRCORE_CORE_PLUGIN_IDENTITY_H

#include <cstdio>
#include <string>

#include "base/file_names.h"
#include "core/plugin_info.h"

namespace dvr {

// The longest thread name the system keeps, without its terminating zero.
inline constexpr std::size_t kThreadNameBytes = 15;

inline std::string PluginIdentity(const PLUGININFO& plugin) {
  char numbers[40];
  snprintf(numbers, sizeof numbers, "%u %08lX ", plugin.index(), static_cast<unsigned long>(plugin.id()));
  return numbers + PluginSourceName(plugin.fileName);
}

// `role` and a colon before the source name, cut to what a thread name holds:
// 'w' for the worker thread, 'r' for the reader thread, 'q' for request threads.
inline std::string PluginThreadName(char role, const PLUGININFO& plugin) {
  std::string name = std::string(1, role) + ":" + PluginSourceName(plugin.fileName);
  if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
  return name;
}

}  // namespace dvr

#endif  // DVRCORE_CORE_PLUGIN_IDENTITY_H
