// The log line for an entry point that reported a failure (a non-zero result
// or a non-zero error field), in the one form the core uses for every call:
// "plugin <file> <call> returned <result> error <error>", from the core's
// source. Called on the thread that made the call: the main thread for load,
// write, update config, close and unload, the I/O service thread for the
// supervisor packets' ipc ioctl. EntryFailureText is the line's text alone
// (pure, any thread; the plug-in inspector predicts the core's line with it).
#ifndef DVRCORE_CORE_ENTRY_FAILURE_H
#define DVRCORE_CORE_ENTRY_FAILURE_H

#include <cstdint>
#include <string>

#include "base/text_format.h"

namespace dvr {

inline std::string EntryFailureText(const char* fileName, const char* call, int32_t result, uint32_t error) {
  return FormatText("plugin %s %s returned %d error %d", fileName, call, result, static_cast<int>(error));
}

void LogEntryFailure(int32_t level, const char* fileName, const char* call, int32_t result, uint32_t error);

}  // namespace dvr

#endif  // DVRCORE_CORE_ENTRY_FAILURE_H
