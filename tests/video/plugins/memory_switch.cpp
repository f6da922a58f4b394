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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dvrcore_plugin.h"

namespace {

constexpr uint64_t kPluginId = 0x7E0000;
constexpr size_t kBlockBytes = 3584ull << 20;  // 3.5 GiB, above the largest limit (3 GiB)
constexpr auto kLookEvery = std::chrono::milliseconds(20);

std::mutex mutex;
std::condition_variable closing;  // paired with mutex
bool closed = false;              // guarded by mutex

void Trace(const char* line) {
  FILE* trace = fopen("memory_switch.trace", "a");
  if (trace == nullptr) return;
  fprintf(trace, "%s\n", line);
  fclose(trace);
}

void Work() {
  void* volatile block = nullptr;
  std::unique_lock<std::mutex> lock(mutex);
  while (!closing.wait_for(lock, kLookEvery, [] { return closed; })) {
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
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  closing.notify_all();
  out->error = 0;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->code == IOCTL_WORKER_THREAD) Work();
  out->error = 0;
  return 0;
}
