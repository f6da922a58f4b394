/*
 * Two checks run in order and the first that fails supplies the text, so a failed Load hides
 * whatever is wrong with its ID.
 */
#include "load_checks.h"

#include "core/entry_failure.h"
#include "plugin_manager/load_messages.h"

namespace dvrtools::plugin_info {

std::optional<std::string> LoadRefusal(const std::string& fileName, int32_t result, const _LoadParmsOut& out) {
  // Either value alone refuses: result 0 with error 5 is still a failed Load.
  if (result != 0 || out.error != 0) return dvr::EntryFailureText(fileName.c_str(), "load", result, out.error);
  const dvr::IdRefusal refusal = dvr::RefuseId(out.id, out.id == CORE_SOURCE_ID);
  if (refusal.reason != nullptr) return dvr::IdRefusalText(fileName, out.id, refusal);
  return std::nullopt;
}

}  // namespace dvrtools::plugin_info
