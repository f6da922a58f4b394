// rogue_plugin: a plug-in that raises events where plug-ins rarely do, for the
// robustness tests. ID 0x410000; no subscriptions.
//   Load    logs "rogue: load", raises an ordinary event, a request and a
//           packet for the supervisor.
//   Open    sends one huge message for the supervisor: kHugeBytes pattern
//           bytes, no header (the core writes it as several socket packets).
//   Close   logs "rogue: close", raises an ordinary event (refused: the core
//           is stopping), a request and a packet for the supervisor.
//   worker  waits for Close, then for kAfterCloseMs raises a packet for the
//           supervisor and an ordinary event every 100 microseconds: they go
//           on while the core stops its I/O service and until it joins the
//           thread, and must neither leak nor be freed twice.
//   Unload  logs "rogue: unload" and writes rogue.summary ("key value" lines).
// Threads: Load, Open, Close, Unload on the core's main thread; the worker
// IOCTL on its own thread. Shared state is atomic, or the latch that Close sets.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dvrcore_plugin.h"
#include "tests/plugins/plugin_kit.h"
#include "tests/reliability/plugins/rogue_protocol.h"

namespace {

PluginEventCallbackFn raise = nullptr;  // set in Load, read-only afterwards

dvrtest::CloseLatch closed;

std::atomic<uint64_t> afterCloseMessages{0};  // supervisor packets raised after Close
std::atomic<uint64_t> afterCloseAccepted{0};  // ... that the core took (result 0)
std::atomic<uint64_t> closeEventResult{0};    // result of the ordinary event raised in Close

int32_t Raise(_EventParmsIn& in) {
  in.size = sizeof in;
  in.version = 1;
  _EventParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  raise(&in, &out);
  return out.result;
}

void Log(const char* text) {
  _EventParmsIn in{};
  in.length = static_cast<int32_t>(strlen(text) + 1);
  in.data = const_cast<char*>(text);
  in.source = dvrtest::rogue::kId;
  in.eventClass = EVENT_CLASS_LOG;
  in.eventType = EVENT_TYPE_HOST_LOG_TEXT;
  SetEventLevel(&in, 25);
  Raise(in);
}

int32_t RaiseOrdinary() {
  static const char payload[] = "rogue event";
  _EventParmsIn in{};
  in.length = sizeof payload;
  in.data = const_cast<char*>(payload);
  in.source = dvrtest::rogue::kId;
  in.eventClass = EVENT_CLASS_4;
  in.eventType = 0x8;
  return Raise(in);
}

void RaiseRequest() {
  static const char payload[] = "rogue request";
  _EventParmsIn in{};
  in.length = sizeof payload;
  in.data = const_cast<char*>(payload);
  in.source = 0;
  in.request = 77;
  in.eventClass = EVENT_CLASS_8;
  Raise(in);
}

// A malloc'ed message for the supervisor, the core frees it in every case:
// the pattern bytes, behind a packet header unless it is the huge one.
int32_t SendToSupervisor(std::size_t bytes, uint32_t command) {
  auto* packet = static_cast<uint8_t*>(malloc(bytes));
  for (std::size_t i = 0; i < bytes; ++i) packet[i] = dvrtest::rogue::PatternByte(i);
  if (command != dvrtest::rogue::kHugeCommand) {
    const _IpcPacketHeader header{static_cast<uint32_t>(bytes), IPC_TARGET_FOR_INDEX(PLUGIN_INDEX(dvrtest::rogue::kId)),
                                  command, 0};
    memcpy(packet, &header, sizeof header);
  }
  _EventParmsIn in{};
  in.length = static_cast<int32_t>(bytes);
  in.data = packet;
  in.source = dvrtest::rogue::kId;
  in.eventClass = EVENT_TO_SUPERVISOR;
  return Raise(in);
}

void RunWorker() {
  closed.Wait();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dvrtest::rogue::kAfterCloseMs);
  while (std::chrono::steady_clock::now() < end) {
    afterCloseMessages.fetch_add(1);
    if (SendToSupervisor(64, dvrtest::rogue::kAfterCloseCommand) == EVENT_RESULT_OK) afterCloseAccepted.fetch_add(1);
    RaiseOrdinary();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  raise = in->eventCallback;
  out->id = dvrtest::rogue::kId;
  out->wantsWorkerThread = 1;
  Log("rogue: load");
  RaiseOrdinary();
  RaiseRequest();
  SendToSupervisor(32, dvrtest::rogue::kLoadCommand);
  return 0;
}

int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  SendToSupervisor(dvrtest::rogue::kHugeBytes, dvrtest::rogue::kHugeCommand);
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  Log("rogue: close");
  closeEventResult.store(static_cast<uint64_t>(RaiseOrdinary()));
  RaiseRequest();
  SendToSupervisor(32, dvrtest::rogue::kCloseCommand);
  closed.Set();
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) {
  Log("rogue: unload");
  if (FILE* file = fopen("rogue.summary", "w")) {
    fprintf(file, "after_close_messages %llu\nafter_close_accepted %llu\nclose_event_result %llu\n",
            static_cast<unsigned long long>(afterCloseMessages.load()),
            static_cast<unsigned long long>(afterCloseAccepted.load()),
            static_cast<unsigned long long>(closeEventResult.load()));
    fclose(file);
  }
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*) {
  if (in->code == IOCTL_WORKER_THREAD) RunWorker();
  return 0;
}

}  // extern "C"
