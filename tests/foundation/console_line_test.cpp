// The console line that OutputLog writes, byte for byte, on a terminal; and
// that it writes nothing when stdout is not one. Each run happens in a child
// process whose stdout is a pseudo-terminal, because OutputLog decides once
// per process whether stdout is a terminal (this test process itself never
// calls the real OutputLog).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/pty_child.h"
#include "tests/harness/process_output.h"
#include "tests/harness/wait.h"
#include "tests/support/test_access.h"

namespace {

using dvrtest::ChildStdout;
using dvrtest::ExitStatus;

struct LineCase {
  uint64_t source;
  uint64_t level;
  const char* text;
  int colour;        // 0: the plain format
  const char* name;  // as printed: padded or cut to 6
};

constexpr uint64_t kShortName = 0x10000;    // "ab"
constexpr uint64_t kExactName = 0x20000;    // "sixchr"
constexpr uint64_t kLongName = 0x30000;     // "longername"
constexpr uint64_t kUnnamed = 0x40000;      // not in sourceNames

const std::vector<LineCase> kCases = {
    {CORE_SOURCE_ID, 0, "band 0 low", 5, "core  "},
    {CORE_SOURCE_ID, 24, "band 0 high", 5, "core  "},
    {CORE_SOURCE_ID, 25, "band 1 low", 2, "core  "},
    {CORE_SOURCE_ID, 49, "band 1 high", 2, "core  "},
    {CORE_SOURCE_ID, 50, "band 2 low", 3, "core  "},
    {CORE_SOURCE_ID, 74, "band 2 high", 3, "core  "},
    {CORE_SOURCE_ID, 75, "band 3 low", 1, "core  "},
    {CORE_SOURCE_ID, 99, "band 3 high", 1, "core  "},
    {CORE_SOURCE_ID, 100, "critical", 1, "core  "},
    {CORE_SOURCE_ID, 101, "above 100 is plain", 0, "core  "},
    {CORE_SOURCE_ID, 0xFFFFFFFF, "far above is plain", 0, "core  "},
    {kShortName, 25, "short name padded", 2, "ab    "},
    {kExactName, 25, "six characters", 2, "sixchr"},
    {kLongName, 25, "long name cut", 2, "longer"},
    {kUnnamed, 25, "unknown source", 2, "?     "},
    {kUnnamed, 101, "unknown source plain", 0, "?     "},
};

// Prints every case through a fresh core's own OutputLog.
void PrintCases() {
  dvrcore core("/nonexistent/dvrcore");
  auto& names = DvrcoreTestAccess::sourceNames(core);
  names.Set(CORE_SOURCE_ID, "core");
  names.Set(kShortName, "ab");
  names.Set(kExactName, "sixchr");
  names.Set(kLongName, "longername");
  for (const LineCase& c : kCases) core.OutputLog(c.source, c.level, c.text);
  core.OutputLog(CORE_SOURCE_ID, 25, nullptr);  // prints nothing
}

std::string ClockText(time_t when) {
  struct tm utc {};
  gmtime_r(&when, &utc);
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string Expected(const LineCase& c, const std::string& clock) {
  if (c.colour == 0) return clock + " " + c.name + " " + c.text;
  return "\033[3" + std::to_string(c.colour) + "m" + clock + "\033[36m " + c.name + "\033[0m " + c.text;
}

TEST(ConsoleLineTest, FormatsEveryBandAndNameOnATerminal) {
  const time_t before = time(nullptr);
  const dvrtest::ChildRun run = dvrtest::RunInChild(PrintCases, ChildStdout::kTerminal, dvrtest::kWaitLimit);
  const time_t after = time(nullptr);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  ASSERT_EQ(run.output.back(), '\n');

  const std::vector<std::string> lines = dvrtest::CompleteLines(run.output);
  ASSERT_EQ(lines.size(), kCases.size()) << run.output;
  for (size_t i = 0; i < kCases.size(); ++i) {
    // The line must carry a UTC time of the run; try each second it spanned.
    bool matched = false;
    for (time_t when = before; when <= after && !matched; ++when) {
      matched = lines[i] == Expected(kCases[i], ClockText(when));
    }
    EXPECT_TRUE(matched) << "case " << i << ": got \"" << lines[i] << "\", want \""
                         << Expected(kCases[i], ClockText(before)) << "\"";
  }
}

TEST(ConsoleLineTest, PrintsNothingWhenStdoutIsNotATerminal) {
  const dvrtest::ChildRun run = dvrtest::RunInChild(PrintCases, ChildStdout::kPipe, dvrtest::kWaitLimit);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  EXPECT_EQ(run.output, "");
}

// The first call sees stdout on /dev/null; the later call, back on the
// terminal, must still print nothing.
void PrintAfterAFirstCallOffTheTerminal() {
  dvrcore core("/nonexistent/dvrcore");
  const int terminal = dup(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  if (terminal < 0 || devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) _exit(2);
  core.OutputLog(CORE_SOURCE_ID, 25, "first call, stdout is not a terminal");
  if (dup2(terminal, STDOUT_FILENO) < 0) _exit(2);
  core.OutputLog(CORE_SOURCE_ID, 25, "later call, stdout is a terminal again");
}

TEST(ConsoleLineTest, DecidesOnlyOnceWhetherStdoutIsATerminal) {
  const dvrtest::ChildRun run =
      dvrtest::RunInChild(PrintAfterAFirstCallOffTheTerminal, ChildStdout::kTerminal, dvrtest::kWaitLimit);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  EXPECT_EQ(run.output, "");
}

}  // namespace
