#include "core/dvrcore.h"

void dvrcore::OnMonitorTimer(const boost::system::error_code&) {}

void dvrcore::SetMemoryLow(bool) {}

void dvrcore::PublishMemoryStatus() {}
