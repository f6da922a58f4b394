#include "child.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_records.h"
#include "load_checks.h"
#include "wire.h"

namespace dvrtools::plugin_info {

namespace {

int g_fd = -1;                        // the pipe to the parent; set before the library opens
std::mutex g_writeMutex;              // frames from several plug-in threads must not interleave
Phase g_phase = Phase::kOpenLibrary;  // guarded by g_writeMutex
// From Close on, ordinary events are refused as by a stopping core.
std::atomic<bool> g_stopping{false};

// Buffers delivered to the plug-in and retained by it, with what each one
// was; a release removes and frees one. Guarded by g_heldMutex (releases come
// from any of the plug-in's threads).
std::mutex g_heldMutex;
std::map<void*, std::string> g_held;
bool g_foreignReleaseNoted = false;  // guarded by g_heldMutex

void WriteAll(const void* bytes, size_t length) {
  const auto* p = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = write(g_fd, p, length);
    if (n <= 0) return;  // the parent is gone; nothing useful left to do
    p += n;
    length -= static_cast<size_t>(n);
  }
}

// Caller holds g_writeMutex.
void SendFrameLocked(FrameKind kind, const void* body, size_t length, const void* extra = nullptr,
                     size_t extraLength = 0) {
  const FrameHead head{kind, static_cast<uint32_t>(length + extraLength)};
  WriteAll(&head, sizeof head);
  WriteAll(body, length);
  if (extraLength > 0) WriteAll(extra, extraLength);
}

void SendFrame(FrameKind kind, const void* body, size_t length) {
  std::lock_guard<std::mutex> lock(g_writeMutex);
  SendFrameLocked(kind, body, length);
}

void SendStepText(Phase phase, StepTextKind kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_writeMutex);
  const StepTextBody body{phase, kind};
  SendFrameLocked(FrameKind::kStepText, &body, sizeof body, text.data(), text.size());
}

void EnterPhase(Phase phase) {
  std::lock_guard<std::mutex> lock(g_writeMutex);
  g_phase = phase;
  SendFrameLocked(FrameKind::kPhase, &phase, sizeof phase);
}

// Texts worth showing: log texts and XML documents.
bool CarriesText(const _EventParmsIn& event) {
  const bool logText = (event.eventClass & EVENT_CLASS_LOG) != 0 && (event.eventType & EVENT_TYPE_LOG_TEXT) != 0;
  return logText || (event.eventType & EVENT_TYPE_XML) != 0;
}

void Release(void* data) {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  const auto held = g_held.find(data);
  if (held != g_held.end()) {
    std::free(held->first);
    g_held.erase(held);
  } else if (!g_foreignReleaseNoted) {
    // The core ignores it; worth telling once, it usually means a wrong pointer.
    g_foreignReleaseNoted = true;
    SendStepText(Phase::kDone, StepTextKind::kNote, "released a buffer it did not hold (the core ignores that)");
  }
}

// The event callback handed to the plug-in: records every event and answers
// as a core without a supervisor link would, without queuing anything.
int32_t RecordEvent(_EventParmsIn* in, _EventParmsOut* out) {
  int32_t answer = EVENT_RESULT_OK;
  if (in->eventClass == EVENT_TO_SUPERVISOR) {
    answer = EVENT_RESULT_REFUSED;  // no supervisor here; the buffer is ours to free
  } else if ((in->eventClass & EVENT_CLASS_LOG) != 0 && in->source != 0 &&
             (in->eventType & (EVENT_TYPE_LOG_TEXT | EVENT_TYPE_QUERY_LEVEL)) == EVENT_TYPE_QUERY_LEVEL) {
    answer = -1;  // a level query: no level configured
  } else if (in->eventClass != EVENT_RELEASE && in->eventClass != EVENT_CANCEL && g_stopping.load()) {
    answer = EVENT_RESULT_REFUSED;
  }

  std::string text;
  if (CarriesText(*in) && in->data != nullptr && in->length > 0) {
    const auto* bytes = static_cast<const char*>(in->data);
    const size_t limit = std::min<size_t>(static_cast<size_t>(in->length), kMaxPayloadCopy);
    text.assign(bytes, strnlen(bytes, limit));
  }
  {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    EventBody body{g_phase, answer, *in};
    SendFrameLocked(FrameKind::kEvent, &body, sizeof body, text.data(), text.size());
  }
  if (in->eventClass == EVENT_TO_SUPERVISOR) std::free(in->data);
  if (in->eventClass == EVENT_RELEASE) Release(in->data);
  // Like the core: a log text or level-query result only where the core writes one.
  const bool logText = (in->eventClass & EVENT_CLASS_LOG) != 0 && (in->eventType & EVENT_TYPE_LOG_TEXT) != 0;
  if (!logText) out->result = answer;
  return 0;
}

template <typename Fn>
Fn Lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

std::string Returned(int32_t result, uint32_t error) {
  return "returned " + std::to_string(result) + " error " + std::to_string(error);
}

// A delivered payload: a malloc'ed copy of the record's, as the core hands
// over its own copy. Registered as held while the call runs and kept held
// only if the plug-in retains it; otherwise freed right after the call, so
// that a plug-in using it later is caught by the sanitizers.
void* Deliver(const CoreRecord& record) {
  void* data = std::malloc(std::max<size_t>(record.payload.size(), 1));
  if (data == nullptr) std::abort();
  std::memcpy(data, record.payload.data(), record.payload.size());
  std::lock_guard<std::mutex> lock(g_heldMutex);
  g_held.emplace(data, record.what);
  return data;
}

void AfterDelivery(void* data, bool retained) {
  if (retained) return;
  std::lock_guard<std::mutex> lock(g_heldMutex);
  if (g_held.erase(data) > 0) std::free(data);  // a release during the call already freed it
}

// The plug-in's entry points and what Load declared.
struct Plugin {
  std::string fileName;
  _LoadParmsOut declared;
  PluginUnloadFn unload;
  PluginOpenFn open;
  PluginCloseFn close;
  PluginReadFn read;
  PluginWriteFn write;
  PluginIoctlFn ioctl;
};

std::string WriteRecords(const Plugin& plugin, const std::vector<CoreRecord>& records) {
  std::string outcome;
  for (const CoreRecord& record : records) {
    _WriteParmsIn in;
    InitWriteParmsIn(&in);
    // The write record carries bytes 8..223 of the event, as the core copies them.
    std::memcpy(&in.length, &record.event.length, sizeof(_EventParmsIn) - offsetof(_EventParmsIn, length));
    in.data = Deliver(record);
    _WriteParmsOut out;
    InitWriteParmsOut(&out);
    const int32_t result = plugin.write(&in, &out);
    AfterDelivery(in.data, out.retained != 0);
    if (!outcome.empty()) outcome += "; ";
    outcome += record.what + ": " + Returned(result, out.error) + (out.retained != 0 ? ", retained" : "");
  }
  return outcome;
}

void DeliverThroughWrite(const Plugin& plugin, Phase phase, const CoreRecordKind& kind,
                         const std::vector<CoreRecord>& records) {
  if (plugin.write == nullptr || plugin.declared.wantsWrite == 0) {
    SendStepText(phase, StepTextKind::kSkipped, "no Write calls asked for");
  } else if (!Selects(plugin.declared, kind)) {
    SendStepText(phase, StepTextKind::kSkipped, std::string("no mask selects ") + kind.name);
  } else {
    EnterPhase(phase);
    SendStepText(phase, StepTextKind::kOutcome, WriteRecords(plugin, records));
  }
}

void OfferConfiguration(const Plugin& plugin) {
  if (plugin.ioctl == nullptr) {
    SendStepText(Phase::kUpdateConfig, StepTextKind::kSkipped, "no IOCTL");
    return;
  }
  EnterPhase(Phase::kUpdateConfig);
  const CoreRecord record = MakeConfigurationDocument(plugin.fileName, plugin.declared.id);
  _IoctlParmsIn in;
  InitIoctlParmsIn(&in, IOCTL_UPDATE_CONFIG);
  in.data.length = static_cast<uint32_t>(record.payload.size());
  in.data.pointer = Deliver(record);
  _IoctlParmsOut out;
  InitIoctlParmsOut(&out, IOCTL_UPDATE_CONFIG);
  const int32_t result = plugin.ioctl(&in, &out);
  AfterDelivery(in.data.pointer, out.status != 0);
  SendStepText(Phase::kUpdateConfig, StepTextKind::kOutcome,
               Returned(result, out.error) + (out.status != 0 ? ", retained" : ""));
}

// On a thread of its own, as the core's I/O thread delivers packets. The
// packet lives only for the call, as in the core's receive buffer.
void SendPacket(const Plugin& plugin) {
  if (plugin.ioctl == nullptr) {
    SendStepText(Phase::kPacket, StepTextKind::kSkipped, "no IOCTL");
    return;
  }
  EnterPhase(Phase::kPacket);
  int32_t result = 0;
  _IoctlParmsOut out;
  InitIoctlParmsOut(&out, IOCTL_IPC_PACKET);
  std::thread io([&] {
    std::vector<uint8_t> packet = MakePacket(plugin.declared.id);
    _IoctlParmsIn in;
    InitIoctlParmsIn(&in, IOCTL_IPC_PACKET);
    in.data.length = static_cast<uint32_t>(packet.size());
    in.data.pointer = packet.data();
    result = plugin.ioctl(&in, &out);
  });
  io.join();
  SendStepText(Phase::kPacket, StepTextKind::kOutcome,
               "command " + std::to_string(kLifecyclePacketCommand) + ": " + Returned(result, out.error));
}

void RunWorker(PluginIoctlFn ioctl) {
  _IoctlParmsIn in;
  InitIoctlParmsIn(&in, IOCTL_WORKER_THREAD);
  in.data.size = sizeof(_IoctlDataHeader);  // the worker's call carries a bare header
  _IoctlParmsOut out;
  InitIoctlParmsOut(&out, IOCTL_WORKER_THREAD);
  ioctl(&in, &out);
}

void RunReader(PluginReadFn read) {
  _ReadParmsIn in;
  InitReadParmsIn(&in);
  _ReadParmsOut out;
  InitReadParmsOut(&out);
  read(&in, &out);
}

// One step of the lifecycle: entered and run when `runs`, otherwise reported
// as skipped, for the reason `whySkipped`.
template <typename Body>
void Step(Phase phase, bool runs, const char* whySkipped, Body body) {
  if (!runs) {
    SendStepText(phase, StepTextKind::kSkipped, whySkipped);
    return;
  }
  EnterPhase(phase);
  body();
}

// Between Load and Unload, in the core's order. Joins wait without a limit,
// like the core's: the parent's step limit ends a join that never returns.
void DriveLifecycle(const Plugin& plugin) {
  std::thread worker, reader;
  Step(Phase::kStartWorker, plugin.declared.wantsWorkerThread != 0 && plugin.ioctl != nullptr,
       "no worker thread asked for", [&] { worker = std::thread(RunWorker, plugin.ioctl); });
  Step(Phase::kOpen, plugin.open != nullptr, "no Open", [&] {
    _OpenParmsIn in;
    InitOpenParmsIn(&in);
    _OpenParmsOut out;
    InitOpenParmsOut(&out);
    SendStepText(Phase::kOpen, StepTextKind::kOutcome, "returned " + std::to_string(plugin.open(&in, &out)));
  });
  Step(Phase::kStartReader, plugin.declared.wantsReader != 0 && plugin.read != nullptr, "no reader thread asked for",
       [&] { reader = std::thread(RunReader, plugin.read); });

  OfferConfiguration(plugin);
  DeliverThroughWrite(plugin, Phase::kWriteLog, kCoreLogText, {MakeLogText()});
  DeliverThroughWrite(plugin, Phase::kWriteMemory, kCoreMemoryDocument, {MakeMemoryDocument()});
  DeliverThroughWrite(plugin, Phase::kWriteVideo, kCameraVideo, MakeVideoRecords());
  SendPacket(plugin);

  g_stopping = true;
  Step(Phase::kClose, plugin.close != nullptr, "no Close", [&] {
    _CloseParmsIn in;
    InitCloseParmsIn(&in);
    _CloseParmsOut out;
    InitCloseParmsOut(&out);
    const int32_t result = plugin.close(&in, &out);
    SendStepText(Phase::kClose, StepTextKind::kOutcome, Returned(result, out.error));
  });
  Step(Phase::kJoinReader, reader.joinable(), "no reader thread", [&] { reader.join(); });
  Step(Phase::kJoinWorker, worker.joinable(), "no worker thread", [&] { worker.join(); });
}

}  // namespace

void RunChild(const std::string& path, int fd, bool lifecycle) {
  g_fd = fd;
  const std::string fileName = path.substr(path.find_last_of('/') + 1);

  EnterPhase(Phase::kOpenLibrary);
  // As the core opens plug-ins: by path, immediate binding, local symbols.
  void* handle =
      dlopen(path.find('/') == std::string::npos ? ("./" + path).c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    const std::string error = text != nullptr ? text : "";
    SendFrame(FrameKind::kOpenError, error.data(), error.size());
    EnterPhase(Phase::kDone);
    _exit(0);
  }

  EntryPointsBody entries{};
  for (int i = 0; i < 8; ++i) entries.present[i] = dlsym(handle, kEntryNames[i]) != nullptr ? 1 : 0;
  SendFrame(FrameKind::kEntryPoints, &entries, sizeof entries);
  const auto load = Lookup<PluginLoadFn>(handle, "Load");
  if (load == nullptr) {
    dlclose(handle);
    EnterPhase(Phase::kDone);
    _exit(0);
  }

  EnterPhase(Phase::kLoad);
  _LoadParmsIn in;
  InitLoadParmsIn(&in);
  in.core = nullptr;  // opaque to plug-ins; there is no core here
  in.eventCallback = RecordEvent;
  LoadedBody loaded{};
  InitLoadParmsOut(&loaded.out);
  loaded.result = load(&in, &loaded.out);
  SendFrame(FrameKind::kLoaded, &loaded, sizeof loaded);

  // The core drives and unloads only a plug-in it keeps.
  if (!LoadRefusal(fileName, loaded.result, loaded.out).has_value()) {
    const Plugin plugin{fileName,
                        loaded.out,
                        Lookup<PluginUnloadFn>(handle, "Unload"),
                        Lookup<PluginOpenFn>(handle, "Open"),
                        Lookup<PluginCloseFn>(handle, "Close"),
                        Lookup<PluginReadFn>(handle, "Read"),
                        Lookup<PluginWriteFn>(handle, "Write"),
                        Lookup<PluginIoctlFn>(handle, "IOCTL")};
    if (lifecycle) DriveLifecycle(plugin);
    if (plugin.unload != nullptr) {
      EnterPhase(Phase::kUnload);
      _UnloadParmsIn unloadIn;
      InitUnloadParmsIn(&unloadIn);
      _UnloadParmsOut unloadOut;
      InitUnloadParmsOut(&unloadOut);
      UnloadedBody unloaded{plugin.unload(&unloadIn, &unloadOut), 0};
      unloaded.error = unloadOut.error;
      SendFrame(FrameKind::kUnloaded, &unloaded, sizeof unloaded);
      SendStepText(Phase::kUnload, StepTextKind::kOutcome, Returned(unloaded.result, unloaded.error));
    }
    std::lock_guard<std::mutex> lock(g_heldMutex);
    for (const auto& [data, what] : g_held) SendStepText(Phase::kUnload, StepTextKind::kRetained, what);
  }
  if (loaded.out.id != PLUGIN_ID_KEEP_MAPPED) {
    EnterPhase(Phase::kCloseLibrary);
    dlclose(handle);
  }
  EnterPhase(Phase::kDone);
  _exit(0);
}

}  // namespace dvrtools::plugin_info
