// NewRecord: an entry-point record as the core hands it to a plug-in, every
// byte zero (padding included) except its size and layout version. Callers set
// the fields that carry values. Any thread.
#ifndef DVRCORE_PLUGIN_MANAGER_ENTRY_RECORDS_H
#define DVRCORE_PLUGIN_MANAGER_ENTRY_RECORDS_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace dvr {

template <typename Record>
Record NewRecord(uint32_t version) {
  static_assert(std::is_trivially_copyable_v<Record>, "plug-in records are plain C structures");
  Record record;
  std::memset(&record, 0, sizeof record);
  record.size = sizeof record;
  record.version = version;
  return record;
}

}  // namespace dvr

#endif  // DVRCORE_PLUGIN_MANAGER_ENTRY_RECORDS_H
