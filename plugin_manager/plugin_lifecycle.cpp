#include "core/dvrcore.h"

void dvrcore::OpenPlugins() { WritePluginStatus(); }

void dvrcore::ClosePlugins() {}

void dvrcore::UnloadPlugins() { loadedPlugins.Clear(); }

void dvrcore::StartReaderThreads() {}
