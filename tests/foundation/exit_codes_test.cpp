// The executable's exit codes and the single line each writes on stderr.
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/harness/harness.h"

namespace {

using namespace dvrtest;

// A probe that would leave a trace if the core got as far as loading.
constexpr const char* kWitness = "witness.so";

class ExitCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    stage.AddProbe(kWitness, "id=0x10000\n");
    // A FIFO is no settings file: a core that got as far as its settings would
    // refuse with a line of its own about it.
    ASSERT_EQ(mkfifo(stage.WorkFile("product.xml").c_str(), 0600), 0) << strerror(errno);
  }
  // Nothing was started: no settings file read (see SetUp) or written, no plug-in touched.
  void ExpectNothingStarted() {
    EXPECT_TRUE(ReadProbeTrace(stage, kWitness).empty());
    EXPECT_FALSE(stage.FileExists("core.xml"));
  }
  StagedCore stage;
};

TEST_F(ExitCodeTest, HelpAfterAnOptionPrintsVersionAndUsage) {
  CoreOptions options = CoreOptions::WithArguments({"-x", "-h"});
  options.argv0 = "kestrune-core";
  CoreProcess core(stage, options);
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0));
  EXPECT_EQ(core.StderrRaw(), "core version 19.12.6.0\nUsage: kestrune-core <pipe>\n");
  EXPECT_EQ(core.StdoutRaw(), "");  // no log line
  ExpectNothingStarted();
}

TEST_F(ExitCodeTest, SocketThatIsNotOpenFailsInitialisation) {
  // 999 is not open in the child: only the pty, the pipe and /dev/null are.
  CoreProcess core(stage, CoreOptions::WithArguments({"999"}));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2));
  EXPECT_EQ(core.StderrRaw(), "failed to initialize core\n");
  const std::vector<std::string> lines = core.TextLines();
  ASSERT_EQ(lines.size(), 1u) << core.Transcript();
  EXPECT_NE(lines[0].find(" core   failed to open ipc pipe"), std::string::npos) << lines[0];
  ExpectNothingStarted();
}

TEST_F(ExitCodeTest, FailedInitialisationLogsItsReasonBeforeTheErrorLine) {
  // One channel for both, so that their order shows.
  CoreOptions options = CoreOptions::WithArguments({"999"});
  options.stderrOnPty = true;
  CoreProcess core(stage, options);
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2));
  const std::vector<std::string> lines = core.TextLines();
  ASSERT_EQ(lines.size(), 2u) << core.Transcript();
  EXPECT_NE(lines[0].find("failed to open ipc pipe"), std::string::npos);
  EXPECT_EQ(lines[1], "failed to initialize core");
}

// In the child: a private mount namespace with an empty /proc, so that
// /proc/self/exe cannot be resolved. Async-signal-safe calls only.
int HideProc() {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return errno;
  return 0;
}

// Which sanitizer runtime, if any, the core carries (the same build as the
// tests): GCC says so with a macro, clang with a feature.
#if defined(__has_feature)
#define EXIT_CODES_HAS_FEATURE(name) __has_feature(name)
#else
#define EXIT_CODES_HAS_FEATURE(name) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || EXIT_CODES_HAS_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizedBuild = true;
#else
constexpr bool kAddressSanitizedBuild = false;
#endif
#if defined(__SANITIZE_THREAD__) || EXIT_CODES_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizedBuild = true;
#else
constexpr bool kThreadSanitizedBuild = false;
#endif
#undef EXIT_CODES_HAS_FEATURE
// A sanitizer runtime in the core needs /proc itself and reports its own
// failure there, so the hidden /proc can only be tried on a plain build.
constexpr bool kSanitizedBuild = kAddressSanitizedBuild || kThreadSanitizedBuild;

TEST_F(ExitCodeTest, UnresolvableExecutablePathExitsWithOne) {
  if (kSanitizedBuild) GTEST_SKIP() << "the sanitizer runtime of the core cannot run without /proc";
  CoreOptions options;
  options.preExec = HideProc;
  CoreProcess core(stage, options);
  if (core.PreExecError() != 0) {
    GTEST_SKIP() << "cannot mount an empty /proc in a private mount namespace here: " << strerror(core.PreExecError());
  }
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(1));
  EXPECT_EQ(core.StderrRaw(), "failed to find canonical path\n");
  EXPECT_EQ(core.StdoutRaw(), "");
  ExpectNothingStarted();
}

// In the child: after exec, room for one descriptor beyond the three standard
// ones (every other one closes at exec), enough for the dynamic loader (one
// file at a time) and too few for the I/O service (epoll and its
// interrupter). Async-signal-safe.
int OneSpareDescriptor() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;
  const rlimit limit{4, 4};
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

TEST_F(ExitCodeTest, IoServiceThatCannotBeMadeRefusesTheStart) {
  // The AddressSanitizer build checks object types too (UndefinedBehaviorSanitizer),
  // and that check probes memory through a pipe of its own: with one
  // descriptor to spare it reports a false fault before the I/O service is made.
  if (kAddressSanitizedBuild) GTEST_SKIP() << "the type checks of the sanitizer runtime need descriptors of their own";
  CoreOptions options;
  options.preExec = OneSpareDescriptor;
  CoreProcess core(stage, options);
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << core.Transcript();
  const std::vector<std::string> lines = CompleteLines(core.StderrRaw());
  ASSERT_EQ(lines.size(), 2u) << core.Transcript();
  EXPECT_EQ(lines[0].rfind("failed to create the I/O service: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "failed to initialize core");
  ExpectNothingStarted();
}

}  // namespace
