// PLUGININFO: what the core keeps about one loaded plug-in.
//
// Built by loading on the main thread and owned by the plug-in table; it never
// moves once built (the table holds it by pointer), so other threads may keep a
// pointer to it for as long as the plug-in is loaded. After loading only the
// open pass writes to it (openCode, openTimeMs) and only the unload pass joins
// its threads; everything else is read-only and may be read from any thread.
#ifndef DVRCORE_PLUGIN_MANAGER_PLUGIN_INFO_H
#define DVRCORE_PLUGIN_MANAGER_PLUGIN_INFO_H

#include <cstdint>
#include <string>
#include <thread>

#include "dvrcore_plugin.h"

struct PLUGININFO {
  void* handle = nullptr;  // from dlopen
  // Entry points resolved by name; any but Load may be null and is then never called.
  PluginLoadFn Load = nullptr;
  PluginUnloadFn Unload = nullptr;
  PluginOpenFn Open = nullptr;
  PluginCloseFn Close = nullptr;
  PluginReadFn Read = nullptr;
  PluginWriteFn Write = nullptr;
  PluginSeekFn Seek = nullptr;
  PluginIoctlFn IOCTL = nullptr;
  std::thread workerThread;  // joined by the unload pass (main thread)
  std::thread readerThread;  // joined by the unload pass, before workerThread
  _LoadParmsOut info{};      // what Load returned
  std::string fileName;      // file name without directory
  int32_t openCode = 0;      // written by the open pass (main thread)
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;    // written by the open pass (main thread)

  uint64_t id() const { return info.id; }
  unsigned index() const { return PLUGIN_INDEX(info.id); }
};

#endif  // DVRCORE_PLUGIN_MANAGER_PLUGIN_INFO_H
