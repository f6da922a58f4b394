// The open, close and unload passes and the start of the reader threads. Main
// thread only, at the points of Start() that call them; no lock is held while a
// plug-in is called. Every pass goes on past a failing plug-in.
#include <dlfcn.h>

#include <algorithm>

#include "base/entry_records.h"
#include "base/time_units.h"
#include "core/dvrcore.h"
#include "core/entry_failure.h"
#include "plugin_manager/plugin_lifecycle.h"
#include "plugin_manager/plugin_threads.h"

namespace {

// The close-order key: the subscription mask of class bit EVENT_CLASS_20.
constexpr int kCloseOrderMask = 5;

}  // namespace

void dvrcore::OpenPlugins() {
  dvr::kMainThread.AssertOnRole();
  for (PLUGININFO* plugin : loadedPlugins.Order()) {
    // Without Open the plug-in counts as opened with code 0 and time 0.
    if (plugin->Open == nullptr) continue;
    auto in = dvr::NewRecord<_OpenParmsIn>(1);
    auto out = dvr::NewRecord<_OpenParmsOut>(1);
    const int64_t started = Now();
    plugin->openCode = plugin->Open(&in, &out);  // reported by the status documents only
    plugin->openTimeMs = (Now() - started) / dvr::kNanosecondsPerMillisecond;
  }
  WritePluginStatus();
}

void dvrcore::StartReaderThreads() {
  dvr::kMainThread.AssertOnRole();
  for (PLUGININFO* plugin : loadedPlugins.Order()) {
    if (plugin->info.wantsReader != 0) dvr::StartAsyncReader(*plugin);
  }
}

void dvrcore::ClosePlugins() {
  dvr::kMainThread.AssertOnRole();
  if (loadedPlugins.Empty()) return;
  // Largest key first; equal keys keep their plug-in order. The new order is
  // published whole for the threads that walk the table meanwhile, and stays in
  // force for the unload pass.
  dvr::PluginTable::Order_t order = loadedPlugins.Order();
  std::stable_sort(order.begin(), order.end(), [](const PLUGININFO* a, const PLUGININFO* b) {
    return a->info.subscriptions[kCloseOrderMask] > b->info.subscriptions[kCloseOrderMask];
  });
  loadedPlugins.Reorder(std::move(order));

  for (PLUGININFO* plugin : loadedPlugins.Order()) {
    if (plugin->Close == nullptr) continue;
    auto in = dvr::NewRecord<_CloseParmsIn>(1);
    auto out = dvr::NewRecord<_CloseParmsOut>(1);
    stopWaits.Begin(*plugin, "return from Close");
    const int32_t result = plugin->Close(&in, &out);
    stopWaits.End();
    if (result != 0 || out.error != 0) dvr::LogEntryFailure(0, plugin->fileName.c_str(), "close", result, out.error);
  }
}

namespace dvr {

void UnloadPlugin(PLUGININFO& plugin) {
  if (plugin.Unload != nullptr) {
    auto in = NewRecord<_UnloadParmsIn>(1);
    auto out = NewRecord<_UnloadParmsOut>(1);
    const int32_t result = plugin.Unload(&in, &out);
    if (result != 0 || out.error != 0) LogEntryFailure(0, plugin.fileName.c_str(), "unload", result, out.error);
  }
  // This one plug-in's library stays mapped until the process ends.
  if (plugin.id() != PLUGIN_ID_KEEP_MAPPED) dlclose(plugin.handle);
}

}  // namespace dvr

void dvrcore::UnloadPlugins() {
  dvr::kMainThread.AssertOnRole();
  for (PLUGININFO* plugin : loadedPlugins.Order()) {
    // A plug-in's own threads end after its Close; they are joined just before
    // its Unload, so later plug-ins may still run theirs meanwhile.
    if (plugin->readerThread.joinable()) {
      stopWaits.Begin(*plugin, "end its reader thread");
      plugin->readerThread.join();
    }
    if (plugin->workerThread.joinable()) {
      stopWaits.Begin(*plugin, "end its worker thread");
      plugin->workerThread.join();
    }
    // Request threads are detached: wait until none is inside this plug-in's
    // Read, and from now on none is started for it, before its code goes away.
    stopWaits.Begin(*plugin, "end its request threads");
    requests.WaitForRequestThreads(plugin);

    stopWaits.Begin(*plugin, "return from Unload");
    dvr::UnloadPlugin(*plugin);
    stopWaits.End();
  }
  // The watch thread logs through the core: it ends before the core can go.
  stopWaits.Stop();
  loadedPlugins.Clear();
}
