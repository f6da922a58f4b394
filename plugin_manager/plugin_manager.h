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
#ifndef DVRCORE_PLUGIN_MANAGER_PLUGIN_MANAGER_H
#define DVRCORE_PLUGIN_MANAGER_PLUGIN_MANAGER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_manager/plugin_info.h"

namespace dvr {

// Now() counts nanoseconds; the passes keep the times they measure
// (loadTimeMs, openTimeMs) in milliseconds.
inline constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

// Appends to `candidates` the full path of every entry of `directory` (not
// recursive) whose status, following symbolic links, is a regular file and
// whose file name ends in `extension` from its last "." on, byte for byte. A
// directory that is missing, unreadable or not a directory contributes
// nothing; an entry that cannot be examined is skipped; an error that ends the
// walk keeps what was found so far. Reports nothing. Any thread.
void ScanPluginDirectory(const std::filesystem::path& directory, const std::string& extension,
                         std::vector<std::filesystem::path>& candidates);

// The load order of candidate paths: true when `a` goes before `b`. Any thread.
bool ComparePluginPaths(const std::filesystem::path& a, const std::filesystem::path& b);

// A core running as root runs only code that root alone can change (the rule
// sshd calls StrictModes): a plug-in file or directory owned by another user,
// or writable by group or others, is refused. Returns why `path` (links
// followed) breaks that rule, or an empty text when it keeps it or cannot be
// examined (the caller's own step then reports the path). Any thread.
std::string UntrustedReason(const std::filesystem::path& path);

// Calls plugin's Unload where it is exported (a failure is logged at level 0)
// and then closes its library, unless its ID keeps the library mapped. Main
// thread: the unload pass, and the load pass for a plug-in refused after its
// Load succeeded (whose worker thread was never started).
void UnloadPlugin(PLUGININFO& plugin);

}  // namespace dvr

#endif  // DVRCORE_PLUGIN_MANAGER_PLUGIN_MANAGER_H
