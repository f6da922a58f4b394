#include "core/entry_failure.h"

#include "core/dvrcore.h"
#include "base/log.h"

namespace dvr {

void LogEntryFailure(int32_t level, const char* fileName, const char* call, int32_t result, uint32_t error) {
  LogMessage(CORE_SOURCE_ID, PluginEventCallback, level, "plugin %s %s returned %d error %d", fileName, call, result,
             static_cast<int>(error));
}

}  // namespace dvr
