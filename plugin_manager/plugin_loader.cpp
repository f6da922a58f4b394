// The load pass: main thread, once, inside Start() before the supervisor link
// and the I/O service thread start. Worker threads of plug-ins accepted earlier
// in the pass already run and may log or raise requests meanwhile; see
// plugin_lifecycle.h for why they need no lock.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/entry_records.h"
#include "base/log.h"
#include "base/time_units.h"
#include "core/dvrcore.h"
#include "core/entry_failure.h"
#include "core/plugin_identity.h"
#include "plugin_manager/load_messages.h"
#include "plugin_manager/plugin_candidates.h"
#include "plugin_manager/plugin_lifecycle.h"
#include "plugin_manager/plugin_threads.h"

namespace fs = std::filesystem;

namespace {

template <typename Entry>
Entry Resolve(void* handle, const char* name) {
  return reinterpret_cast<Entry>(dlsym(handle, name));
}

// Looks the eight entry points up in interface order; a missing name stays null.
void ResolveEntryPoints(PLUGININFO& plugin) {
  plugin.Load = Resolve<PluginLoadFn>(plugin.handle, "Load");
  plugin.Unload = Resolve<PluginUnloadFn>(plugin.handle, "Unload");
  plugin.Open = Resolve<PluginOpenFn>(plugin.handle, "Open");
  plugin.Close = Resolve<PluginCloseFn>(plugin.handle, "Close");
  plugin.Read = Resolve<PluginReadFn>(plugin.handle, "Read");
  plugin.Write = Resolve<PluginWriteFn>(plugin.handle, "Write");
  plugin.Seek = Resolve<PluginSeekFn>(plugin.handle, "Seek");
  plugin.IOCTL = Resolve<PluginIoctlFn>(plugin.handle, "IOCTL");
}

}  // namespace

void dvrcore::UnloadRefusedPlugin(PLUGININFO& plugin) {
  // The same file reached twice (a link in the other directory) gives the
  // handle of the plug-in already accepted: its Unload would tear down that
  // plug-in, and closing the handle only drops the second reference.
  const dvr::PluginTable::Order_t& accepted = loadedPlugins.Order();
  const bool shared = std::any_of(accepted.begin(), accepted.end(),
                                  [&plugin](const PLUGININFO* other) { return other->handle == plugin.handle; });
  if (shared) {
    dlclose(plugin.handle);
  } else {
    dvr::UnloadPlugin(plugin);
  }
}

void dvrcore::LoadPlugins() {
  dvr::kMainThread.AssertOnRole();
  const fs::path home = fs::path(executablePath).parent_path();
  // Root loads nothing that anyone but root could have changed.
  const bool strict = geteuid() == 0;
  std::vector<fs::path> candidates;
  for (const char* directory : {"plugins", "protected-plugins"}) {
    if (strict) {
      const std::string reason = dvr::UntrustedReason(home / directory);
      if (!reason.empty()) {
        dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "Core: Refused plugin directory '%s': %s",
                        (home / directory).c_str(), reason.c_str());
        continue;
      }
    }
    dvr::ScanPluginDirectory(home / directory, std::string(dvr::kPluginExtension), candidates);
  }
  std::sort(candidates.begin(), candidates.end(), dvr::ComparePluginPaths);

  for (const fs::path& path : candidates) {
    const std::string fileName = path.filename().native();
    const char* name = fileName.c_str();

    if (strict) {
      const std::string reason = dvr::UntrustedReason(path);
      if (!reason.empty()) {
        dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "Core: Refused plugin '%s': %s", name,
                        reason.c_str());
        continue;
      }
    }

    // The full path, so no library search path is involved.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = dlerror();
      const std::string error = text != nullptr ? text : "";
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "%s", dvr::OpenFailedText(fileName, error).c_str());
      failedPlugins[fileName] = error;
      continue;
    }
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 0, "Core: Loaded plugin: %s", name);

    auto plugin = std::make_unique<PLUGININFO>();
    plugin->handle = handle;
    ResolveEntryPoints(*plugin);
    if (plugin->Load == nullptr) {
      dlclose(handle);
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "%s", dvr::MissingLoadText(fileName).c_str());
      continue;
    }

    auto in = dvr::NewRecord<_LoadParmsIn>(3);
    in.core = this;
    in.eventCallback = PluginEventCallback;
    auto out = dvr::NewRecord<_LoadParmsOut>(2);
    const int64_t started = Now();
    const int32_t result = plugin->Load(&in, &out);
    const int64_t loadTimeMs = (Now() - started) / dvr::kNanosecondsPerMillisecond;

    if (result != 0 || out.error != 0) {
      dlclose(handle);
      dvr::LogEntryFailure(100, name, "load", result, out.error);
      continue;
    }
    // From here on Load has succeeded: a refused plug-in may already run code
    // of its own (a thread its Load started), so it is unloaded, not just closed.
    plugin->info = out;
    plugin->fileName = fileName;
    const dvr::IdRefusal refusal = dvr::RefuseId(out.id, sourceNames.Contains(out.id));
    if (refusal.reason != nullptr) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, refusal.level, "%s",
                      dvr::IdRefusalText(fileName, out.id, refusal).c_str());
      UnloadRefusedPlugin(*plugin);
      continue;
    }
    const unsigned index = PLUGIN_INDEX(out.id);

    // The plug-in's default fills its level only while none is configured, so
    // a level from the settings file wins. 0 means "no default".
    const int32_t level = out.logLevelDefault;
    if (index < LOG_LEVEL_ARRAY_SIZE && level >= -1 && level <= 100 && level != 0) {
      defaultLogLevels[index].store(static_cast<int8_t>(level));
      int8_t unset = -1;
      logLevels[index].compare_exchange_strong(unset, static_cast<int8_t>(level));
    }
    sourceNames.Set(out.id, dvr::PluginSourceName(fileName));

    plugin->loadTimeMs = loadTimeMs;
    // Only now, with every check passed, may the plug-in get a thread; the
    // record is published after it, complete.
    if (out.wantsWorkerThread != 0) dvr::ProvideWorkerThread(*plugin);
    loadedPlugins.Add(std::move(plugin), out.id == PLUGIN_ID_FIRST);
  }
}
