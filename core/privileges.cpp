#include "core/privileges.h"

#include "core/dvrcore.h"

bool dvrcore::ReducePrivileges() { return true; }

void SetCapabilities(uint32_t) {}
