// bus_peer: the two test plug-ins of the event bus's end-to-end run, built
// from this one source against the public plug-in header only.
//
// eb_talker (BUS_PEER_TALKER defined), ID 0x110000. Its worker thread raises
// "msg 0" .. "msg 49" (class 0x4, type 0x10), a configuration document
// (class 0x104), one event carrying request handle 9 (refused: the worker is
// no request thread) and then a request (source 0, class 0x8, handle 9,
// payload "question"), which its own Read answers on a request thread with
// "reply 0" .. "reply 2" carrying the handle.
//
// eb_listener, ID 0x120000, wants Write for every class-0x4 event. It keeps
// "msg 0" and "msg 1" for ever (the leak report names them), keeps "msg 2"
// until its next Write and then releases it, and reports error 7 for "msg 3".
//
// Both append one line per observation to <role>.trace in the working
// directory, flushed at once: "write <payload>", "config <payload>",
// "read request=<h> data=<payload>", "<what> result=<r>", "release result=<r>".
#include <dvrcore_plugin.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

#ifdef BUS_PEER_TALKER
constexpr uint64_t kId = 0x110000;
constexpr const char* kTrace = "talker.trace";
constexpr uint64_t kHandle = 9;  // the request handle the talker raises with
#else
constexpr uint64_t kId = 0x120000;
constexpr const char* kTrace = "listener.trace";
#endif

PluginEventCallbackFn g_callback = nullptr;
std::mutex g_mutex;
std::condition_variable g_closedChanged;  // paired with g_mutex
bool g_closed = false;                    // guarded by g_mutex
bool g_opened = false;                    // guarded by g_mutex; notified through g_closedChanged
void* g_releaseNext = nullptr;            // guarded by g_mutex (Write runs on the main thread only)

void Trace(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (FILE* file = fopen(kTrace, "a")) {
    fprintf(file, "%s\n", line.c_str());
    fclose(file);
  }
}

std::string Text(const void* data, int64_t length) {
  if (data == nullptr || length <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

#ifdef BUS_PEER_TALKER
int32_t Raise(uint64_t source, uint64_t eventClass, uint64_t eventType, uint64_t request, const std::string& payload) {
  _EventParmsIn in;
  InitEventParmsIn(&in);
  in.source = source;
  in.eventClass = eventClass;
  in.eventType = eventType;
  in.request = request;
  in.data = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  in.length = static_cast<int32_t>(payload.size());
  _EventParmsOut out;
  InitEventParmsOut(&out);
  g_callback(&in, &out);
  return out.result;
}
#endif

std::string Result(const char* what, int32_t result) { return std::string(what) + " result=" + std::to_string(result); }

#ifdef BUS_PEER_TALKER
void RunWorker() {
  for (int i = 0; i < 50; ++i) Raise(kId, EVENT_CLASS_4, EVENT_TYPE_XML, 0, "msg " + std::to_string(i));
  Trace(Result("config", Raise(kId, EVENT_CLASS_CONFIG | EVENT_CLASS_4, EVENT_TYPE_XML, 0, "<Qorv Delta=\"1\"/>")));
  Trace(Result("foreign", Raise(kId, EVENT_CLASS_4, 0, kHandle, "not from a request thread")));
  // The worker starts before the talker's record is in the plug-in table; a
  // request raised before then would find no reader. After Open it is there.
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_closedChanged.wait_for(lock, std::chrono::minutes(1), [] { return g_opened; });
  }
  Trace(Result("request", Raise(0, EVENT_CLASS_8, 0, kHandle, "question")));
}

void AnswerRequest(const _ReadParmsIn& in) {
  Trace("read request=" + std::to_string(in.request) + " data=" + Text(in.data, in.length));
  for (int i = 0; i < 3; ++i) {
    const std::string reply = "reply " + std::to_string(i);
    Trace(Result(reply.c_str(), Raise(kId, EVENT_CLASS_4, EVENT_TYPE_XML, in.request, reply)));
  }
}
#endif

}  // namespace

extern "C" {

int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out) {
  g_callback = in->eventCallback;
  out->id = kId;
#ifdef BUS_PEER_TALKER
  out->subscriptions[3] = ~0ULL;  // requests of class 0x8
  out->wantsWorkerThread = 1;
  out->wantsReader = 1;
#else
  out->subscriptions[2] = ~0ULL;  // everything of class 0x4
  out->wantsWrite = 1;
#endif
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) { return 0; }
int32_t Open(_OpenParmsIn*, _OpenParmsOut*) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_opened = true;
  }
  g_closedChanged.notify_all();
  return 0;
}

int32_t Close(_CloseParmsIn*, _CloseParmsOut*) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_closed = true;
  }
  g_closedChanged.notify_all();
  return 0;
}

int32_t Read(_ReadParmsIn* in, _ReadParmsOut*) {
#ifdef BUS_PEER_TALKER
  if (in->request != 0) {
    AnswerRequest(*in);
    return 0;
  }
#else
  (void)in;
#endif
  // The reader thread: stays until the plug-in is closed (a minute at most).
  std::unique_lock<std::mutex> lock(g_mutex);
  g_closedChanged.wait_for(lock, std::chrono::minutes(1), [] { return g_closed; });
  return 0;
}

int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out) {
  const std::string payload = Text(in->data, in->length);
  Trace("write " + payload);
  void* release = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    release = g_releaseNext;
    g_releaseNext = nullptr;
    if (payload == "msg 2") g_releaseNext = in->data;
  }
  if (release != nullptr) {
    Trace(Result("release", ReleaseDeliveredBuffer(g_callback, kId, release)));
  }
  if (payload == "msg 0" || payload == "msg 1" || payload == "msg 2") out->retained = 1;
  if (payload == "msg 3") out->error = 7;
  return 0;
}

int32_t Seek(void*, void*) { return 0; }

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut*) {
#ifdef BUS_PEER_TALKER
  if (in->code == IOCTL_WORKER_THREAD) {
    RunWorker();
    return 0;
  }
#endif
  if (in->code == IOCTL_UPDATE_CONFIG) Trace("config " + Text(in->data.pointer, in->data.length));
  return 0;
}

}  // extern "C"
