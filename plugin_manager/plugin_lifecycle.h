// The plug-in manager: finds, loads, opens, closes and unloads the plug-ins and
// gives them their worker and reader threads.
//
// What it owns. The passes are operations of dvrcore (LoadPlugins,
// OpenPlugins, ClosePlugins, UnloadPlugins, StartReaderThreads); the state they
// fill lives in the core object: loadedPlugins (the PLUGININFO records, in
// plug-in order), sourceNames (one name per accepted plug-in), failedPlugins
// (file name -> loader error) and the plug-in's entries in logLevels and
// defaultLogLevels. Each PLUGININFO owns its library handle and its two thread
// objects.
//
// Which thread. Every pass runs on the main thread, which is the only writer of
// loadedPlugins, sourceNames and failedPlugins. Other threads read the first
// two while the passes run: worker threads of plug-ins loaded earlier in the
// same pass raise log lines and requests (a request walks loadedPlugins to
// find the plug-ins that read it), request threads do the same, the I/O
// service thread routes supervisor packets while the close pass reorders.
//
// Which locks. None of the passes holds a lock while it calls a plug-in, and
// none is needed by the readers:
//   - loadedPlugins never moves a record: each PLUGININFO is built completely
//     on the heap before the table publishes a new order that contains it, and
//     every change of the order (add, close-order sort, clear) is published
//     whole. A reader's snapshot therefore always holds complete records in a
//     consistent order (see PluginTable).
//   - sourceNames is copied and republished whole on every insertion.
//   - The level tables are atomic bytes.
//   - A record is destroyed only by the final Clear() of the unload pass, when
//     the I/O service thread has ended, every plug-in thread has been joined and
//     no request thread is inside a plug-in's Read any more.
// Fields that change after publication (openCode, openTimeMs, readerThread):
// see PLUGININFO.
//
// Entry points that a library does not export (every one but Load may be
// missing) are never called through: the call is skipped as if it had
// succeeded, a thread whose entry point is missing is not started, and the
// plug-in loads all the same.
//
// This header declares the one step of the passes that is not an operation of
// dvrcore: unloading a single plug-in (plugin_lifecycle.cpp). The candidate
// files and their order are in plugin_candidates.h.
#ifndef DVRCORE_PLUGIN_MANAGER_PLUGIN_LIFECYCLE_H
#define DVRCORE_PLUGIN_MANAGER_PLUGIN_LIFECYCLE_H

#include "core/plugin_info.h"

namespace dvr {

// Calls plugin's Unload where it is exported (a failure is logged at level 0)
// and then closes its library, unless its ID keeps the library mapped. Main
// thread: the unload pass, and the load pass for a plug-in refused after its
// Load succeeded (whose worker thread was never started).
void UnloadPlugin(PLUGININFO& plugin);

}  // namespace dvr

#endif  // DVRCORE_PLUGIN_MANAGER_PLUGIN_LIFECYCLE_H
