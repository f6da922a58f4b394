// The bench's in-process access to the core object: what the event-pipeline
// rows need to set up a table of fake plug-ins and to run the core's own
// broadcast loop (see bus_core.h). Bench code only; the same threads as
// BusCore.
#ifndef DVRCORE_BENCH_CORE_ACCESS_H
#define DVRCORE_BENCH_CORE_ACCESS_H

#include "core/dvrcore.h"

struct DvrcoreBenchAccess {
  static auto& loadedPlugins(dvrcore& core) { return core.loadedPlugins; }
  static auto& sourceNames(dvrcore& core) { return core.sourceNames; }
  static auto& logLevels(dvrcore& core) { return core.logLevels; }
  static void BroadcastEvents(dvrcore& core) { core.BroadcastEvents(); }
  static void RequestStop(dvrcore& core) { core.RequestStop(false); }
};

#endif  // DVRCORE_BENCH_CORE_ACCESS_H
