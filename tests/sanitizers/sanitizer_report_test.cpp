// The harness's recognition of sanitizer reports in a core's output: the first
// lines of real reports of each kind are found (from the start of their line),
// ordinary output of the core is not taken for one.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/sanitizers/sanitizer_report.h"

namespace {

// Each case pairs a core's output with what the search must return; the parameterised test below
// compares the two whole, so a report's later lines count as well as its first.
struct ReportCase {
  const char* name;
  // Cases with no newline before the marker exercise the branch where the report starts at offset
  // 0.
  std::string output;
  // std::nullopt means no report is expected; it does not compare equal to an empty string.
  std::optional<std::string> report;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReportCase.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class FindSanitizerReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(FindSanitizerReportTest, FindsTheFirstReportLine) {
  EXPECT_EQ(dvrtest::FindSanitizerReport(GetParam().output), GetParam().report);
}

// The closing newline matters: the search cuts after the last newline before the marker, so this
// text must vanish from the expected report.
const std::string kLog = "\x1b[32m01:02:03\x1b[36m core  \x1b[0m successfully started core version 19.12.6.0\n";

// In "thread" the row of equals signs is dropped too, being an earlier line, while "thread_fatal"
// matches only through the bare "ThreadSanitizer: " marker. Names become test name suffixes, so
// keep them unique and to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, FindSanitizerReportTest,
    testing::Values(ReportCase{"ordinary_output", kLog + "failed to initialize core\n", std::nullopt},
                    ReportCase{"address", kLog + "==123==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n",
                               "==123==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n"},
                    ReportCase{"leak", "==9==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak\n",
                               "==9==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak\n"},
                    ReportCase{"thread", kLog + "==================\nWARNING: ThreadSanitizer: data race (pid=7)\n",
                               "WARNING: ThreadSanitizer: data race (pid=7)\n"},
                    ReportCase{"undefined", "core/x.cpp:10:5: runtime error: signed integer overflow\n",
                               "core/x.cpp:10:5: runtime error: signed integer overflow\n"},
                    ReportCase{"thread_fatal", "FATAL: ThreadSanitizer: unexpected memory mapping\n",
                               "FATAL: ThreadSanitizer: unexpected memory mapping\n"}),
    [](const testing::TestParamInfo<ReportCase>& test) { return std::string(test.param.name); });

}  // namespace
