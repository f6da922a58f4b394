// Event records as a plug-in builds them before raising them, for the
// in-process tests and the fuzz harnesses. Test code only; any thread.
#ifndef DVRCORE_TESTS_SUPPORT_EVENT_RECORDS_H
#define DVRCORE_TESTS_SUPPORT_EVENT_RECORDS_H

#include <cstdint>

#include "dvrcore_plugin.h"

namespace dvrtest {

// Size, version, the given fields, the rest 0.
inline _EventParmsIn Event(uint64_t source, uint64_t eventClass, uint64_t eventType = 0, const void* data = nullptr,
                           int32_t length = 0) {
  _EventParmsIn record;
  InitEventParmsIn(&record);
  record.source = source;
  record.eventClass = eventClass;
  record.eventType = eventType;
  record.data = const_cast<void*>(data);
  record.length = length;
  return record;
}

// A buffer release raised by `holder`.
inline _EventParmsIn Release(const void* data, uint64_t holder) { return Event(holder, EVENT_RELEASE, 0, data); }

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_SUPPORT_EVENT_RECORDS_H
