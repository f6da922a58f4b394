#include "child.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "load_checks.h"
#include "wire.h"

namespace plugin_info {

namespace {

int g_fd = -1;            // the pipe to the parent; set before the library opens
std::mutex g_writeMutex;  // frames from several plug-in threads must not interleave
Phase g_phase = Phase::kOpenLibrary;  // guarded by g_writeMutex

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

// The event callback handed to the plug-in: records every event and answers
// as a core without a supervisor link would, without queuing anything.
int32_t RecordEvent(_EventParmsIn* in, _EventParmsOut* out) {
  int32_t answer = EVENT_RESULT_OK;
  if (in->eventClass == EVENT_TO_SUPERVISOR) {
    answer = EVENT_RESULT_REFUSED;  // no supervisor here; the buffer is ours to free
  } else if ((in->eventClass & EVENT_CLASS_LOG) != 0 && in->source != 0 &&
             (in->eventType & (EVENT_TYPE_LOG_TEXT | EVENT_TYPE_QUERY_LEVEL)) == EVENT_TYPE_QUERY_LEVEL) {
    answer = -1;  // a level query: no level configured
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
  // Like the core: a log text or level-query result only where the core writes one.
  const bool logText = (in->eventClass & EVENT_CLASS_LOG) != 0 && (in->eventType & EVENT_TYPE_LOG_TEXT) != 0;
  if (!logText) out->result = answer;
  return 0;
}

template <typename Fn>
Fn Lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

void RunChild(const std::string& path, int fd) {
  g_fd = fd;
  const std::string fileName = path.substr(path.find_last_of('/') + 1);

  EnterPhase(Phase::kOpenLibrary);
  // As the core opens plug-ins: by path, immediate binding, local symbols.
  void* handle = dlopen(path.find('/') == std::string::npos ? ("./" + path).c_str() : path.c_str(),
                        RTLD_NOW | RTLD_LOCAL);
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
  const auto unload = Lookup<PluginUnloadFn>(handle, "Unload");
  if (load == nullptr) {
    dlclose(handle);
    EnterPhase(Phase::kDone);
    _exit(0);
  }

  EnterPhase(Phase::kLoad);
  _LoadParmsIn in{};
  in.size = sizeof in;
  in.version = 3;
  in.core = nullptr;  // opaque to plug-ins; there is no core here
  in.eventCallback = RecordEvent;
  LoadedBody loaded{};
  loaded.out.size = sizeof loaded.out;
  loaded.out.version = 2;
  loaded.result = load(&in, &loaded.out);
  SendFrame(FrameKind::kLoaded, &loaded, sizeof loaded);

  // The core calls Unload only for a plug-in it keeps.
  if (!LoadRefusal(fileName, loaded.result, loaded.out).has_value() && unload != nullptr) {
    EnterPhase(Phase::kUnload);
    _UnloadParmsIn unloadIn{sizeof unloadIn, 1};
    _UnloadParmsOut unloadOut{sizeof unloadOut, 1, 0};
    UnloadedBody unloaded{unload(&unloadIn, &unloadOut), 0};
    unloaded.error = unloadOut.error;
    SendFrame(FrameKind::kUnloaded, &unloaded, sizeof unloaded);
  }
  if (loaded.out.id != PLUGIN_ID_KEEP_MAPPED) {
    EnterPhase(Phase::kCloseLibrary);
    dlclose(handle);
  }
  EnterPhase(Phase::kDone);
  _exit(0);
}

}  // namespace plugin_info
