#include "core/entry_failure.h"

#include "base/log.h"
#include "core/dvrcore.h"

namespace dvr {

void LogEntryFailure(int32_t level, const char* fileName, const char* call, int32_t result, uint32_t error) {
  // The text is formatted only when the level lets the line through.
  if (!IsLogLevelEnabled(CORE_SOURCE_ID, PluginEventCallback, level)) return;
  LogMessage(CORE_SOURCE_ID, PluginEventCallback, level, "%s", EntryFailureText(fileName, call, result, error).c_str());
}

}  // namespace dvr
