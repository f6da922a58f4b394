// The log line for an entry point that reported a failure (a non-zero result
// or a non-zero error field), in the one form the core uses for every call:
// "plugin <file> <call> returned <result> error <error>", from the core's
// source. Called on the thread that made the call: the main thread for load,
// write, update config, close and unload, the I/O service thread for the
// supervisor packets' ipc ioctl.
#ifndef DVRCORE_CORE_ENTRY_FAILURE_H
#define DVRCORE_CORE_ENTRY_FAILURE_H

#include <cstdint>

namespace dvr {

void LogEntryFailure(int32_t level, const char* fileName, const char* call, int32_t result, uint32_t error);

}  // namespace dvr

#endif  // DVRCORE_CORE_ENTRY_FAILURE_H
