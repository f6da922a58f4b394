// The console line that OutputLog writes, byte for byte, on a terminal; that
// it writes nothing when stdout is not one; and its copy of level-100 lines to
// the system log. Each run happens in a child process whose stdout is a
// pseudo-terminal or a pipe, because OutputLog decides once per process
// whether stdout is a terminal (this test process itself never calls the real
// OutputLog).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "tests/harness/process_output.h"
#include "tests/harness/pty_child.h"
#include "tests/harness/wait.h"
#include "tests/support/event_records.h"
#include "tests/support/test_access.h"

namespace dvrtest {
namespace {

struct LineCase {
  uint64_t source;
  uint64_t level;
  const char* text;
  int colour;        // 0: the plain format
  const char* name;  // as printed: padded or cut to 6
};

constexpr uint64_t kShortName = 0x10000;  // "ab"
constexpr uint64_t kExactName = 0x20000;  // "sixchr"
constexpr uint64_t kLongName = 0x30000;   // "longername"
constexpr uint64_t kUnnamed = 0x40000;    // not in sourceNames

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
  const ChildRun run = RunInChild(PrintCases, ChildStdout::kTerminal, kWaitLimit);
  const time_t after = time(nullptr);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  ASSERT_EQ(run.output.back(), '\n');

  const std::vector<std::string> lines = CompleteLines(run.output);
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
  const ChildRun run = RunInChild(PrintCases, ChildStdout::kPipe, kWaitLimit);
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
  const ChildRun run = RunInChild(PrintAfterAFirstCallOffTheTerminal, ChildStdout::kTerminal, kWaitLimit);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  EXPECT_EQ(run.output, "");
}

// Texts that would command the terminal (retitle the window, clear the
// screen, ring, move the cursor) or forge a line of their own.
constexpr const char kCommanding[] = "\x1b]0;owned\x07\x1b[2J\rback\ttab\nforged line\x7f\x01";
constexpr const char kCommandingShown[] = "\\x1b]0;owned\\x07\\x1b[2J\\x0dback\ttab\\x0aforged line\\x7f\\x01";

// The same text printed by OutputLog, then through the log gate from a record
// whose length ends it before its zero byte.
void PrintCommandingTexts() {
  dvrcore core("/nonexistent/dvrcore");
  DvrcoreTestAccess::sourceNames(core).Set(CORE_SOURCE_ID, "core");
  core.OutputLog(CORE_SOURCE_ID, 101, kCommanding);
  // Its first four bytes: "\x1b]0;".
  _EventParmsIn in = Event(CORE_SOURCE_ID, EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, kCommanding, 4);
  SetEventLevel(&in, 101);
  _EventParmsOut out{sizeof out, 1, 0};
  DvrcoreTestAccess::LogGate(core, in, &out);
}

TEST(ConsoleLineTest, ShowsControlCharactersEscapedAndNoMoreThanTheLength) {
  const time_t before = time(nullptr);
  const ChildRun run = RunInChild(PrintCommandingTexts, ChildStdout::kTerminal, kWaitLimit);
  const time_t after = time(nullptr);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  const std::vector<std::string> lines = CompleteLines(run.output);
  ASSERT_EQ(lines.size(), 2u) << run.output;
  const std::vector<std::string> texts = {kCommandingShown, "\\x1b]0;"};
  for (size_t i = 0; i < lines.size(); ++i) {
    bool matched = false;
    for (time_t when = before; when <= after && !matched; ++when) {
      matched = lines[i] == ClockText(when) + " core   " + texts[i];
    }
    EXPECT_TRUE(matched) << "line " << i << ": got \"" << lines[i] << "\"";
  }
}

constexpr const char* kNoNamespace = "no private /dev here\n";

// In the child: a private mount namespace whose /dev holds only a datagram
// socket of this process at /dev/log, where syslog() sends without openlog().
// Stdout is a pipe; what reached the socket is printed there, one line each.
void LogToAPrivateSystemLog() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  int log = -1;
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev", "tmpfs", 0, nullptr) != 0 || (log = socket(AF_UNIX, SOCK_DGRAM, 0)) < 0 ||
      bind(log, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fputs(kNoNamespace, stdout);
    return;
  }
  dvrcore core("/nonexistent/dvrcore");
  core.OutputLog(CORE_SOURCE_ID, 99, "level 99 stays off the system log");
  core.OutputLog(CORE_SOURCE_ID, 100, "level 100 %s reaches the system log");
  core.OutputLog(CORE_SOURCE_ID, 101, "level 101 stays off the system log");
  char datagram[1024];
  ssize_t got;
  while ((got = recv(log, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
    printf("%.*s\n", static_cast<int>(got), datagram);
  }
}

TEST(ConsoleLineTest, OnlyLevel100GoesToTheSystemLogAsCritical) {
  const ChildRun run = RunInChild(LogToAPrivateSystemLog, ChildStdout::kPipe, kWaitLimit);
  ASSERT_EQ(run.status, ExitStatus::Code(0));
  if (run.output == kNoNamespace) GTEST_SKIP() << "cannot mount a private /dev in a private mount namespace here";
  const std::vector<std::string> lines = CompleteLines(run.output);
  ASSERT_EQ(lines.size(), 1u) << run.output;
  // User facility (8) + LOG_CRIT (2); the text is an argument, not a format.
  EXPECT_EQ(lines[0].rfind("<10>", 0), 0u) << lines[0];
  const std::string text = ": level 100 %s reaches the system log";
  ASSERT_GE(lines[0].size(), text.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - text.size()), text) << lines[0];
}

}  // namespace
}  // namespace dvrtest
