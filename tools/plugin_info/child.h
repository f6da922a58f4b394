// The inspecting child process: opens the plug-in library, calls Load with a
// recording event callback, and (for a plug-in the core would keep) Unload,
// reporting every step to the parent as frames (wire.h) on `fd`. Runs in a
// process of its own so that a plug-in that crashes or hangs cannot take the
// inspector with it. Never returns: the child ends with _exit, without waiting
// for threads that the plug-in may have started.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_CHILD_H
#define DVRCORE_TOOLS_PLUGIN_INFO_CHILD_H

#include <string>

namespace plugin_info {

[[noreturn]] void RunChild(const std::string& path, int fd);

}  // namespace plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_CHILD_H
