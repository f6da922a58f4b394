#include "core/dvrcore.h"

int32_t dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  if ((in->eventClass & EVENT_CLASS_LOG) != 0 && in->source != 0) {
    if (!LogGate(*in, out)) return 0;
  }
  return 0;
}
