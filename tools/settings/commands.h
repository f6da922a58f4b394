// The settings tool's commands. Each takes the working directory and its own
// arguments, prints its result on standard output and its errors on standard
// error, and returns the exit code (settings_directory.h). Single-threaded.
#ifndef DVRCORE_TOOLS_SETTINGS_COMMANDS_H
#define DVRCORE_TOOLS_SETTINGS_COMMANDS_H

#include <string>

namespace dvrtools::settings {

// Parses product.xml, core.xml and plugins.xml (and a backup the core would
// fall back to) as the core does; reports each error with file, row and
// column, and each core.xml entry that the core skips. Changes nothing.
int Check(const std::string& directory);

// The plug-ins that core.xml records, one line each, and the throttling switch.
int Show(const std::string& directory);

// Edits core.xml through the core's safe save, refusing while a core holds the
// directory. `plugin` is an index (0 to 254) or a name as `show` prints it.
int SetLevel(const std::string& directory, const std::string& plugin, const std::string& level);
int SetThrottling(const std::string& directory, const std::string& onOrOff);

}  // namespace dvrtools::settings

#endif  // DVRCORE_TOOLS_SETTINGS_COMMANDS_H
