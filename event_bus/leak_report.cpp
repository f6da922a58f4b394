// The leak report: run once from the core's destructor, while the logging path
// (level tables, sourceNames, the log gate) is still intact. Every buffer a
// plug-in retained and never released is named with its holder; the buffers
// themselves stay allocated (a holder may still be using one).
#include "core/dvrcore.h"
#include "event_bus/log.h"

void dvrcore::ReportLeaks() {
  bufferHolders.DrainInOrder([](const void* address, uint64_t holder) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 0, "address %p leaked by plugin %08lX", address,
               static_cast<unsigned long>(holder));
  });
}
