// memory_switch: a test plug-in that lets a test push the core above its
// memory limit and back. Its worker thread looks every 20 ms for the file
// "squeeze" in the working directory: while it exists, the plug-in holds a
// block larger than any limit the monitor can choose (left untouched, so it
// costs address space but no RAM); once it is removed, the block is freed.
// Each change goes to memory_switch.trace, one line, flushed at once:
//   allocated ok|failed
//   freed
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "dvrcore_plugin.h"
#include "tests/plugins/plugin_kit.h"

namespace {

constexpr uint64_t kPluginId = 0x7E0000;
constexpr size_t kBlockBytes = 3584ull << 20;  // 3.5 GiB, above the largest limit (3 GiB)
constexpr auto kLookEvery = std::chrono::milliseconds(20);

dvrtest::CloseLatch closed;

void Trace(const char* line) {
  FILE* trace = fopen("memory_switch.trace", "a");
  if (trace == nullptr) return;
  fprintf(trace, "%s\n", line);
  fclose(trace);
}

void Work() {
  void* volatile block = nullptr;
  while (!closed.WaitFor(kLookEvery)) {
    struct stat unused;
    const bool squeeze = stat("squeeze", &unused) == 0;
    if (squeeze && block == nullptr) {
      block = malloc(kBlockBytes);
      Trace(block != nullptr ? "allocated ok" : "allocated failed");
      if (block == nullptr) break;
    } else if (!squeeze && block != nullptr) {
      free(block);
      block = nullptr;
      Trace("freed");
    }
  }
  free(block);
}

}  // namespace

int32_t Load(_LoadParmsIn*, _LoadParmsOut* out) {
  out->id = kPluginId;
  out->wantsWorkerThread = 1;
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut* out) {
  closed.Set();
  out->error = 0;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->code == IOCTL_WORKER_THREAD) Work();
  out->error = 0;
  return 0;
}
