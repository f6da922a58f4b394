// The leak report: run once from the core's destructor, while the logging path
// (level tables, sourceNames, the log gate) is still intact. Every buffer a
// plug-in retained and never released is named with its holder; the buffers
// themselves stay allocated (a holder may still be using one).
#include "base/log.h"
#include "core/dvrcore.h"

// LeakSanitizer runs with AddressSanitizer (GCC defines the first macro, Clang
// answers the feature test).
#if defined(__SANITIZE_ADDRESS__)
#define DVRCORE_WITH_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVRCORE_WITH_LSAN 1
#endif
#endif
#if defined(DVRCORE_WITH_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

void dvrcore::ReportLeaks() {
  bufferHolders.DrainInOrder([](const void* address, uint64_t holder) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 0, "address %p leaked by plugin %08lX", address,
                    static_cast<unsigned long>(holder));
#if defined(DVRCORE_WITH_LSAN)
    // Left allocated on purpose and named above: not a leak for LeakSanitizer,
    // which would otherwise report exactly these buffers again at exit.
    __lsan_ignore_object(address);
#endif
  });
}
