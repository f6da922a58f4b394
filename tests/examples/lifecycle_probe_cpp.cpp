// A C++ plug-in whose entry points lost their C linkage: defined inside a
// namespace, they are exported under mangled names only, and the core finds
// no "Load".
#include "dvrcore_plugin.h"

namespace probe {

int32_t Load(_LoadParmsIn*, _LoadParmsOut* out) {
  out->id = 0x00430000ULL;
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut*) { return 0; }

}  // namespace probe
