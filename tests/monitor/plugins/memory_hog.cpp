// memory_hog: a test plug-in that drives the core into the throttled state.
//
// Its worker thread raises one video start record, then allocates a block
// larger than any memory limit the monitor can choose (left untouched, so it
// costs address space but no RAM) and keeps raising start records until one
// is refused with result 5. It holds the block until Close. Every memory
// status document it receives (class 0x4, through Write on the main thread) is
// recorded too. Everything goes to memory_hog.trace in the working directory,
// one line per fact, flushed at once:
//   before result=<r>          the start record raised before the allocation
//   allocated ok|failed        the big allocation
//   result <r>                 each change of the result of the start records
//   document <text>            a memory status document as received
#include <chrono>
#include <cstdlib>

#include "dvrcore_plugin.h"
#include "tests/plugins/plugin_kit.h"

namespace {

constexpr uint64_t kPluginId = 0x7A0000;
constexpr size_t kBlockBytes = 3584ull << 20;  // 3.5 GiB, above the largest limit (3 GiB)
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr auto kGiveUpAfter = std::chrono::seconds(60);

PluginEventCallbackFn callback = nullptr;
dvrtest::CloseLatch closed;
dvrtest::TraceFile trace;

int32_t RaiseStartRecord() {
  _EventParmsIn record{};
  record.size = sizeof record;
  record.version = 1;
  record.source = kPluginId;
  record.eventClass = EVENT_CLASS_1;
  record.eventType = EVENT_TYPE_STREAM;
  SetEventStreamStart(&record, 1);
  _EventParmsOut out{sizeof out, 1, 0};
  callback(&record, &out);
  return out.result;
}

void Work() {
  trace.Line("before result=%d", RaiseStartRecord());
  void* volatile block = malloc(kBlockBytes);
  trace.Line("allocated %s", block != nullptr ? "ok" : "failed");
  if (block != nullptr) {
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
    int32_t last = 0;
    while (!closed.IsSet() && std::chrono::steady_clock::now() < giveUp) {
      const int32_t result = RaiseStartRecord();
      if (result != last) trace.Line("result %d", result);
      last = result;
      if (result == EVENT_RESULT_THROTTLED) break;
      closed.WaitFor(kRetryPause);
    }
  }
  closed.Wait();
  free(block);
}

}  // namespace

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  callback = in->eventCallback;
  trace.Open("memory_hog.trace");
  out->id = kPluginId;
  out->subscriptions[2] = ~0ull;  // class 0x4: the memory status document
  out->wantsWorkerThread = 1;
  out->wantsWrite = 1;
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut* out) {
  closed.Set();
  out->error = 0;
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut* out) {
  trace.Close();
  out->error = 0;
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  if (in->eventClass == EVENT_CLASS_4) trace.Text("document ", in->data, in->length);
  out->error = 0;
  out->retained = 0;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->code == IOCTL_WORKER_THREAD) Work();
  out->error = 0;
  return 0;
}
