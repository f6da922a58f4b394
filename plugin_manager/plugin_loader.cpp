#include "core/dvrcore.h"

void dvrcore::LoadPlugins() {}
