#include "core/dvrcore.h"

void dvrcore::ReadSettings() {}

void dvrcore::SaveCoreSettings() {}

void dvrcore::ApplySettingsUpdate(const std::string&) {}
