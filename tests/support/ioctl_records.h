// The check of the IOCTL records the core hands a plug-in when it passes it
// data (a configuration document, a supervisor packet): the layout of both
// records as the core builds them. Test code only; test thread.
#ifndef DVRCORE_TESTS_SUPPORT_IOCTL_RECORDS_H
#define DVRCORE_TESTS_SUPPORT_IOCTL_RECORDS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "dvrcore_plugin.h"

namespace dvrtest {

// The input carries the whole data record with `length` bytes, the output a
// bare data header, both with `code`; the output's error and status are 0.
// Where the data points is each caller's to check.
inline void ExpectIoctlRecordsWithData(const _IoctlParmsIn& in, const _IoctlParmsOut& out, uint32_t code,
                                       std::size_t length) {
  EXPECT_EQ(in.size, 40u);
  EXPECT_EQ(in.version, 1u);
  EXPECT_EQ(in.code, code);
  EXPECT_EQ(in.data.size, 24u);
  EXPECT_EQ(in.data.version, 1u);
  EXPECT_EQ(in.data.length, length);
  EXPECT_EQ(out.size, 28u);
  EXPECT_EQ(out.version, 1u);
  EXPECT_EQ(out.code, code);
  EXPECT_EQ(out.error, 0u);
  EXPECT_EQ(out.status, 0u);
  EXPECT_EQ(out.data.size, 8u);
  EXPECT_EQ(out.data.version, 1u);
}

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_SUPPORT_IOCTL_RECORDS_H
