// NewRecord: an entry-point record as the core hands it to a plug-in, every
// byte zero (padding included) except its size and layout version. Callers set
// the fields that carry values. NewIoctlCall: the pair of records of one IOCTL
// call, built the same way. Any thread.
#ifndef DVRCORE_BASE_ENTRY_RECORDS_H
#define DVRCORE_BASE_ENTRY_RECORDS_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dvrcore_plugin.h"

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

struct IoctlCall {
  _IoctlParmsIn in;
  _IoctlParmsOut out;
};

// The records of an IOCTL call with `code` that passes no data (the worker
// thread's): both carry a bare data header.
inline IoctlCall NewIoctlCall(uint32_t code) {
  IoctlCall call{NewRecord<_IoctlParmsIn>(1), NewRecord<_IoctlParmsOut>(1)};
  call.in.code = code;
  call.in.data.size = sizeof(_IoctlDataHeader);
  call.in.data.version = 1;
  call.out.code = code;
  call.out.data.size = sizeof(_IoctlDataHeader);
  call.out.data.version = 1;
  return call;
}

// The records of an IOCTL call with `code` that passes length bytes at
// pointer: the input carries the whole data record, the output a bare header.
inline IoctlCall NewIoctlCall(uint32_t code, void* pointer, uint32_t length) {
  IoctlCall call = NewIoctlCall(code);
  call.in.data.size = sizeof(_IoctlData);
  call.in.data.length = length;
  call.in.data.pointer = pointer;
  return call;
}

}  // namespace dvr

#endif  // DVRCORE_BASE_ENTRY_RECORDS_H
