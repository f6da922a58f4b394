// Logging: the one printf-style log call, shared by the core and (in spirit) by
// plug-ins. A log call turns its message into a log record (EVENT_CLASS_LOG)
// and hands it to an event callback; inside the event entry the log gate
// prints it and decides whether it travels on to subscribed plug-ins.
//
// The core logs through the same calls with its own source and entry
// (PluginEventCallback). Any thread may call these. Messages below the source's level are rejected
// before formatting; messages of up to 511 characters are formatted on the
// stack without allocation.
#ifndef DVRCORE_BASE_LOG_H
#define DVRCORE_BASE_LOG_H

#include <cstdint>

#include "dvrcore_plugin.h"

namespace dvr {

// Formats and raises a log text through callback; a null callback does nothing.
void LogMessage(uint64_t source, PluginEventCallbackFn callback, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Reads a source's configured level for one callback without building and
// passing a query record: the core's object registers its entry with its level
// table's reader when it is built, and clears it (two nulls) when it goes, so
// that the core's own gated-out lines cost a table read. Called only while no
// other thread logs.
using LevelQueryFn = int32_t (*)(uint64_t source);
void SetLevelQueryShortcut(PluginEventCallbackFn callback, LevelQueryFn query);

// The effective level of the source's index, -1 when none is configured.
int32_t QueryLogLevel(uint64_t source, PluginEventCallbackFn callback);

// True when the source's level is unset or not above level.
bool IsLogLevelEnabled(uint64_t source, PluginEventCallbackFn callback, int32_t level);

}  // namespace dvr

#endif  // DVRCORE_BASE_LOG_H
