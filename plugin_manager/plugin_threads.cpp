#include "plugin_manager/plugin_threads.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include "base/entry_records.h"
#include "base/log.h"
#include "core/dvrcore.h"
#include "core/plugin_identity.h"

namespace dvr {

namespace {

// Thread body: one IOCTL_WORKER_THREAD call with a bare data header.
void RunWorker(PluginIoctlFn ioctl, const std::string& name) {
  pthread_setname_np(pthread_self(), name.c_str());
  auto call = NewIoctlCall(IOCTL_WORKER_THREAD);
  ioctl(&call.in, &call.out);  // result and output deliberately ignored
}

// Thread body: one Read call with no payload and no request.
void RunReader(PluginReadFn read, const std::string& name) {
  pthread_setname_np(pthread_self(), name.c_str());
  auto in = NewRecord<_ReadParmsIn>(1);
  in.readFlag = 1;
  auto out = NewRecord<_ReadParmsOut>(1);
  read(&in, &out);  // result and output deliberately ignored
}

// Creating a thread can fail only when the system is out of threads or memory.
// The plug-in then runs without that thread; the failure is critical enough to
// be logged, but it must not end the core.
// The thread is named after the plug-in (see PluginThreadName), so that
// `top -H` and a core dump point at the plug-in whose thread it is.
template <typename Entry>
void StartThread(std::thread& slot, void (*body)(Entry, const std::string&), Entry entry, const PLUGININFO& plugin,
                 char role, const char* what) REQUIRES(kMainThread) {
  try {
    slot = std::thread(body, entry, PluginThreadName(role, plugin));
  } catch (const std::system_error& error) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "plugin %s %s thread could not be started: %s",
               plugin.fileName.c_str(), what, error.what());
  }
}

}  // namespace

void ProvideWorkerThread(PLUGININFO& plugin) {
  if (plugin.IOCTL == nullptr) return;
  StartThread(plugin.workerThread, RunWorker, plugin.IOCTL, plugin, 'w', "worker");
}

void StartAsyncReader(PLUGININFO& plugin) {
  if (plugin.Read == nullptr) return;
  StartThread(plugin.readerThread, RunReader, plugin.Read, plugin, 'r', "reader");
}

}  // namespace dvr
