// The two threads that the core creates and owns for a plug-in that asks:
// a worker thread running IOCTL with IOCTL_WORKER_THREAD, and an asynchronous
// reader thread running Read. Each thread makes exactly one call into the
// plug-in and ends when it returns; the unload pass joins it.
//
// Internal to the plug-in manager; main thread only (they write the record's
// thread object). The thread receives the entry point by value and never
// touches the PLUGININFO. A plug-in that does not export the entry point gets
// no thread.
#ifndef DVRCORE_PLUGIN_MANAGER_PLUGIN_THREADS_H
#define DVRCORE_PLUGIN_MANAGER_PLUGIN_THREADS_H

#include "base/thread_role.h"
#include "core/plugin_info.h"

namespace dvr {

// Starts plugin's worker thread into plugin.workerThread. Called by the load
// pass once the plug-in has passed its checks, before it is published.
void ProvideWorkerThread(PLUGININFO& plugin) REQUIRES(kMainThread);

// Starts plugin's reader thread into plugin.readerThread. Called once per
// plug-in that wants a reader, after the open pass.
void StartAsyncReader(PLUGININFO& plugin) REQUIRES(kMainThread);

}  // namespace dvr

#endif  // DVRCORE_PLUGIN_MANAGER_PLUGIN_THREADS_H
