#include "event_bus/request_start.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "core/dvrcore.h"
#include "core/plugin_identity.h"
#include "event_bus/event_match.h"

namespace dvr {

namespace {

// What one request thread is started with.
struct RequestJob {
  RequestBookkeeping* requests;
  const PLUGININFO* plugin;  // identifies the plug-in in the bookkeeping only
  PluginReadFn read;
  int32_t length;
  void* copy;  // this thread's own payload copy, or null; freed at the end
  uint64_t request;
  std::string threadName;  // see PluginThreadName
};

// The body of a request thread. It is registered exactly while Read runs, so
// the events Read raises find it; after Unregister it touches nothing of the
// core any more (the core may be going away once the last one has returned).
void RunRequestThread(RequestJob job) {
  pthread_setname_np(pthread_self(), job.threadName.c_str());
  _ReadParmsIn in{};
  in.size = sizeof(_ReadParmsIn);
  in.version = 1;
  in.reserved = 0;
  in.readFlag = 1;
  in.length = job.length;
  in.data = job.copy;
  in.request = job.request;
  _ReadParmsOut out{};
  out.size = sizeof(_ReadParmsOut);
  out.version = 1;

  RequestThreadState state;
  job.requests->Register(&state);
  job.read(&in, &out);  // result and output record are not examined
  job.requests->Unregister(job.plugin);
  free(job.copy);
}

}  // namespace

void StartRequestThreads(RequestBookkeeping& requests, const PluginTable::Order_t& plugins,
                         const _EventParmsIn& request) {
  const uint64_t key = RequestKey(request.eventType);
  for (const PLUGININFO* plugin : plugins) {
    // A plug-in without a Read entry gets no request thread, whatever its flag says.
    if (plugin->info.wantsReader == 0 || plugin->Read == nullptr) continue;
    if (!Matches(request.eventClass, key, plugin->info.subscriptions)) continue;
    if (!requests.BeginRequestThread(plugin)) continue;  // being unloaded

    // A copy that cannot be allocated is passed on as null with the length
    // unchanged; a null data pointer carries no payload whatever the length.
    void* copy = nullptr;
    if (request.length != 0 && request.data != nullptr) {
      copy = malloc(static_cast<size_t>(request.length));
      if (copy != nullptr) memcpy(copy, request.data, static_cast<size_t>(request.length));
    }
    try {
      std::thread(RunRequestThread, RequestJob{&requests, plugin, plugin->Read, request.length, copy, request.request,
                                               PluginThreadName('q', *plugin)})
          .detach();
    } catch (const std::system_error& error) {
      // The system refuses another thread: this plug-in misses the request,
      // the others still get theirs.
      free(copy);
      requests.EndRequestThread(plugin);
      LogMessage(CORE_SOURCE_ID, PluginEventCallback, 0, "plugin %s request thread not started: %s",
                 plugin->fileName.c_str(), error.what());
    }
  }
}

}  // namespace dvr
