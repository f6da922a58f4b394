// PLUGININFO: what the core keeps about one loaded plug-in.
//
// Built by loading on the main thread and owned by the plug-in table; it never
// moves once built (the table holds it by pointer), so other threads may keep a
// pointer to it for as long as the plug-in is loaded. It is complete before
// the table publishes it. After that only the main thread writes to it: the
// open pass (openCode, openTimeMs), the reader start (readerThread) and the
// unload pass, which joins both threads. openCode and openTimeMs are read by
// the status documents only after the open pass (on the I/O service thread
// through settings updates, which the broadcast loop hands over after it);
// the thread objects are the main thread's alone. Everything else is
// read-only and may be read from any thread.
#ifndef DVRCORE_CORE_PLUGIN_INFO_H
#define DVRCORE_CORE_PLUGIN_INFO_H

#include <cstdint>
#include <string>
#include <thread>

#include "base/thread_role.h"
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
  // Started by the load pass, joined by the unload pass.
  std::thread workerThread GUARDED_BY(dvr::kMainThread);
  // Started after the open pass, joined before workerThread.
  std::thread readerThread GUARDED_BY(dvr::kMainThread);
  _LoadParmsOut info{};  // what Load returned
  std::string fileName;  // file name without directory
  int32_t openCode = 0;  // written by the open pass (main thread)
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;  // written by the open pass (main thread)

  uint64_t id() const { return info.id; }
  unsigned index() const { return PLUGIN_INDEX(info.id); }
};

#endif  // DVRCORE_CORE_PLUGIN_INFO_H
