/*
 * Loads the core settings of one directory and prints them as a throttling line and a table of
 * plug-ins; a failed load is reported on standard error instead.
 */
#include <cstdio>
#include <string>

#include "tools/settings/commands.h"
#include "tools/settings/settings_directory.h"

namespace dvrtools::settings {

int Show(const std::string& directory) {
  CoreSettings settings;
  std::string diagnostic;
  if (!LoadCoreSettings(directory, settings, diagnostic)) {
    std::fprintf(stderr, "%s: %s\n", kToolName, diagnostic.c_str());
    return kExitErrors;
  }
  std::printf("throttling: %s\n", settings.throttling ? "on" : "off");
  // Settings not yet written are a normal result, so this ends with kExitOk.
  if (!settings.exists) {
    std::printf("no plug-ins recorded: %s does not exist yet (the core writes it when it starts)\n",
                settings.path.c_str());
    return kExitOk;
  }
  // Index, ID and name first: the plug-in's identity as the documents show it.
  std::printf("%5s %-8s %-16s %5s %7s\n", "index", "id", "name", "level", "default");
  for (const PluginEntry& plugin : settings.plugins) {
    // Widths pad but do not cut: a longer name pushes the later columns right. ID 0x1A prints as
    // 0000001A.
    std::printf("%5u %08X %-16s %5d %7s\n", plugin.index, plugin.id, plugin.name.c_str(), plugin.level,
                plugin.defaultLevel.c_str());
  }
  return kExitOk;
}

}  // namespace dvrtools::settings
