// The checks by which the core refuses a plug-in once its Load has returned,
// with the core's own log texts (plugin_manager/load_messages.h,
// core/entry_failure.h), so that the inspector's verdict reads like the
// core's log. Pure function; any thread, in the child and the parent alike.
#ifndef DVRCORE_TOOLS_PLUGIN_INFO_LOAD_CHECKS_H
#define DVRCORE_TOOLS_PLUGIN_INFO_LOAD_CHECKS_H

#include <cstdint>
#include <optional>
#include <string>

#include "dvrcore_plugin.h"

namespace dvrtools::plugin_info {

// After Load returned: the refusal message, or nothing when the core keeps
// the plug-in. In the core's order: a failed Load, ID 0, an ID already in use
// (only the core's own can be, for a single plug-in), an index above 255.
std::optional<std::string> LoadRefusal(const std::string& fileName, int32_t result, const _LoadParmsOut& out);

}  // namespace dvrtools::plugin_info

#endif  // DVRCORE_TOOLS_PLUGIN_INFO_LOAD_CHECKS_H
