// The load pass's verdicts on a plug-in and the texts of the lines that
// report them, in one place for the core's load pass and for the plug-in
// inspector (which includes this header without linking the core), so that
// what the inspector predicts is what the core logs. Pure functions, any
// thread.
#ifndef DVRCORE_PLUGIN_MANAGER_LOAD_MESSAGES_H
#define DVRCORE_PLUGIN_MANAGER_LOAD_MESSAGES_H

#include <cstdint>
#include <string>

#include "base/text_format.h"
#include "dvrcore_plugin.h"

namespace dvr {

// The highest plug-in index the core accepts (255 loads, without a level slot).
inline constexpr unsigned kHighestPluginIndex = 255;

// Why a plug-in whose Load succeeded is refused for the ID it gave, and the
// level of the line that says so; no reason when the ID may be used.
struct IdRefusal {
  int32_t level = 0;
  const char* reason = nullptr;
};

// The checks in the order the core makes them. `taken`: the ID is already in
// use (the core's own ID included).
inline IdRefusal RefuseId(uint64_t id, bool taken) {
  // Every event raised under source 0 is taken as a request: such a plug-in
  // could never log or broadcast.
  if (id == 0) return {100, "is not a valid plug-in ID"};
  if (taken) return {50, "already loaded"};
  if (PLUGIN_INDEX(id) > kHighestPluginIndex) {
    return {100, "exceeds the log level array size, set LogLevelArraySize to 0xfff"};
  }
  return {};
}

inline std::string IdRefusalText(const std::string& fileName, uint64_t id, const IdRefusal& refusal) {
  return FormatText("plugin %s ID 0x%08lX %s", fileName.c_str(), static_cast<unsigned long>(id), refusal.reason);
}

// The dynamic loader refused the file; loaderText is its own message.
inline std::string OpenFailedText(const std::string& fileName, const std::string& loaderText) {
  return FormatText("Core: Failed to load plugin '%s': %s", fileName.c_str(), loaderText.c_str());
}

// The library exports no Load.
inline std::string MissingLoadText(const std::string& fileName) {
  return FormatText("Core: Failed to load plugin: %s (missing symbol)", fileName.c_str());
}

}  // namespace dvr

#endif  // DVRCORE_PLUGIN_MANAGER_LOAD_MESSAGES_H
