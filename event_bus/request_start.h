// Starting request threads: for a request (an event with source 0), one
// detached thread per loaded plug-in that matches the request key, wants a
// reader and exports Read. Each thread gets its own copy of the payload, calls
// Read once with it and frees it when Read has returned.
//
// Any thread (the event entry). Takes requestMutex briefly per plug-in; no lock
// is held while a thread is started or while Read runs.
#ifndef DVRCORE_EVENT_BUS_REQUEST_START_H
#define DVRCORE_EVENT_BUS_REQUEST_START_H

#include "core/plugin_table.h"
#include "core/request_threads.h"
#include "dvrcore_plugin.h"

namespace dvr {

// `request` has a non-negative length; its handle has already been reopened.
void StartRequestThreads(RequestBookkeeping& requests, const PluginTable::Order_t& plugins,
                         const _EventParmsIn& request);

}  // namespace dvr

#endif  // DVRCORE_EVENT_BUS_REQUEST_START_H
