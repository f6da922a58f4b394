// Fake plug-in records for the white-box tests: a PLUGININFO as the load pass
// leaves it for a plug-in that returned `id` from its Load, with no library
// behind it and no entry point; the test sets the entry points and any other
// field it needs before the record goes into a core's table. Test code only;
// the table is the core's main-thread state, so install from the test thread.
#ifndef DVRCORE_TESTS_SUPPORT_FAKE_PLUGIN_H
#define DVRCORE_TESTS_SUPPORT_FAKE_PLUGIN_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/dvrcore.h"
#include "core/plugin_info.h"
#include "tests/support/test_access.h"

namespace dvrtest {

inline std::unique_ptr<PLUGININFO> FakePlugin(uint64_t id, std::string fileName) {
  auto plugin = std::make_unique<PLUGININFO>();
  plugin->info.size = sizeof plugin->info;
  plugin->info.version = 2;
  plugin->info.id = id;
  plugin->fileName = std::move(fileName);
  return plugin;
}

// Appends the record to the core's plug-in table and returns it.
inline PLUGININFO& Install(dvrcore& core, std::unique_ptr<PLUGININFO> plugin) {
  PLUGININFO& record = *plugin;
  DvrcoreTestAccess::loadedPlugins(core).Add(std::move(plugin), false);
  return record;
}

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_SUPPORT_FAKE_PLUGIN_H
