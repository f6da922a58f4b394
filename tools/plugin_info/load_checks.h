// The checks by which the core refuses a plug-in at load, with the core's own
// log texts, so that the inspector's verdict reads like the core's log. Pure
// functions; any thread, in the child and the parent alike.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_LOAD_CHECKS_H
#define DVRCORE_TOOLS_PLUGIN_INFO_LOAD_CHECKS_H

#include <cstdint>
#include <optional>
#include <string>

#include "dvrcore_plugin.h"

namespace dvrtools::plugin_info {

// Highest plug-in index that the core accepts (255 loads without a level slot).
inline constexpr unsigned kHighestPluginIndex = 255;

// The core takes only regular files whose name ends in exactly ".so".
bool IsCandidateName(const std::string& fileName);
// The name the core shows in log lines: the file name's stem in lower case.
std::string SourceName(const std::string& fileName);

std::string OpenFailedMessage(const std::string& fileName, const std::string& loaderText);
std::string MissingLoadMessage(const std::string& fileName);

// After Load returned: the refusal message, or nothing when the core keeps
// the plug-in. In the core's order: a failed Load, ID 0, an ID already in use
// (only the core's own can be, for a single plug-in), an index above 255.
std::optional<std::string> LoadRefusal(const std::string& fileName, int32_t result, const _LoadParmsOut& out);

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_LOAD_CHECKS_H
