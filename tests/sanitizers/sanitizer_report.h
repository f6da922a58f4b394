// Sanitizer reports of a child process: a sanitized core writes its reports
// to its standard error, which the harness collects. A report must fail the
// test that ran the core, whatever that test itself looks at (a test that only
// waits for a line, or that kills the core, would otherwise pass over it).
//
// Test threads only. In a build without sanitizers no report can appear and
// the check costs one scan of the output.
#ifndef DVRCORE_TESTS_SANITIZERS_SANITIZER_REPORT_H
#define DVRCORE_TESTS_SANITIZERS_SANITIZER_REPORT_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace dvrtest {

// The report in output, from its first line on; nothing when there is none.
std::optional<std::string> FindSanitizerReport(std::string_view output);

// Records a GoogleTest failure (ADD_FAILURE) with the report when output,
// everything process pid wrote, holds one.
void FailOnSanitizerReport(pid_t pid, std::string_view output);

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_SANITIZERS_SANITIZER_REPORT_H
