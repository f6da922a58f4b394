// The inspecting child process: opens the plug-in library, calls Load with a
// recording event callback, and (for a plug-in the core would keep) Unload,
// reporting every step to the parent as frames (wire.h) on `fd`. With
// `lifecycle`, it drives the plug-in between Load and Unload as the core
// would: the worker thread, Open, the reader thread, the core's records
// through IOCTL and Write, a supervisor packet on a thread of its own, Close
// and the joins. Runs in a process of its own so that a plug-in that crashes
// or hangs cannot take the inspector with it; the parent keeps the time limit
// of every step. Never returns: the child ends with _exit, without waiting for
// threads that the plug-in may have started and not ended.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_CHILD_H
#define DVRCORE_TOOLS_PLUGIN_INFO_CHILD_H

#include <string>

namespace dvrtools::plugin_info {

[[noreturn]] void RunChild(const std::string& path, int fd, bool lifecycle);

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_CHILD_H
