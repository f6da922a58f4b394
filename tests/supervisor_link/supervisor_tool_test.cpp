// The stand-in supervisor end to end: it starts a staged core, sends its
// identity and packets (from its command line and its standard input), prints
// what the plug-ins send, stops the core on SIGTERM and passes its exit code on.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/harness/harness.h"
#include "tests/supervisor_link/plugins/ipc_recorder.h"
#include "tests/supervisor_link/tool_process.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;
using supervisor_link::ToolProcess;

const std::string kSupervisor = DVRCORE_SUPERVISOR_EXECUTABLE;

// An executable shell script in the stage's working directory.
std::string Script(const StagedCore& stage, const std::string& name, const std::string& body) {
  stage.WriteFile(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(stage.WorkFile(name), fs::perms::owner_all);
  return stage.WorkFile(name).string();
}

TEST(SupervisorTool, DrivesTheCoreFromArgumentsAndInputAndStopsItOnSigterm) {
  StagedCore stage;
  stage.AddPlugin("sl_ipc_recorder", "recorder.so");
  // Beside the staged core, so that the default ../bin/dvrcore is that core.
  const fs::path supervisor = stage.Root() / "bin" / "dvrcore-supervisor";
  fs::copy_file(kSupervisor, supervisor);

  const std::string index = std::to_string(RECORDER_INDEX);
  ToolProcess tool({supervisor.string(), "--workdir", stage.WorkDir().string(), "--send",
                    index + ":" + std::to_string(RECORDER_ECHO) + ":from arguments"});
  const auto echoed = tool.WaitForLine("payload=\"echo:from arguments\"", kWaitLimit);
  ASSERT_TRUE(echoed) << tool.Transcript();
  EXPECT_NE(echoed->find("packet length=35 target=0x03100000 command=101 aux=0 "), std::string::npos) << *echoed;

  ASSERT_TRUE(tool.WriteInput("# a comment\n\n" + index + ":" + std::to_string(RECORDER_ECHO) + ":from input\n"));
  EXPECT_TRUE(tool.WaitForLine("payload=\"echo:from input\"", kWaitLimit)) << tool.Transcript();
  // A zero-length message arrives as an empty packet; binary payloads as hex.
  ASSERT_TRUE(tool.WriteInput(index + ":" + std::to_string(RECORDER_BIG) + ":0\n"));
  EXPECT_TRUE(tool.WaitForLine("empty packet", kWaitLimit)) << tool.Transcript();
  ASSERT_TRUE(tool.WriteInput(index + ":" + std::to_string(RECORDER_BIG) + ":10\n"));
  EXPECT_TRUE(tool.WaitForLine("short packet of 10 bytes: hex:00010203040506070809", kWaitLimit)) << tool.Transcript();
  ASSERT_TRUE(tool.WriteInput("no colons here\n"));
  EXPECT_TRUE(tool.WaitForErrorLine("ignored input line", kWaitLimit)) << tool.Transcript();

  // Its identity reached the core before the plug-ins were opened. Packets
  // can be answered before the open pass has written the status file, so
  // wait for the file rather than read it once.
  EXPECT_TRUE(WaitUntil([&] { return stage.ReadFile("plugins.xml").find("dvrcore-supervisor") != std::string::npos; },
                        kWaitLimit))
      << stage.ReadFile("plugins.xml");

  ASSERT_EQ(kill(tool.Pid(), SIGTERM), 0);
  EXPECT_TRUE(tool.WaitForLine("sending stop", kWaitLimit)) << tool.Transcript();
  EXPECT_EQ(tool.WaitForExit(kWaitLimit), 0) << tool.Transcript();
}

struct ExitCase {
  const char* name;
  std::string script;
  int code;
  std::string ending;  // the supervisor's last line
  bool needsCoreDump = false;
};

// Names the case in test listings.
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

// True when a process that dumps core writes the dump into its working
// directory (a plain file name as the pattern), so that a dump is certain.
bool DumpsIntoWorkingDirectory() {
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

class SupervisorExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SupervisorExitTest, PassesTheCoresExitOn) {
  if (GetParam().needsCoreDump && !DumpsIntoWorkingDirectory()) {
    GTEST_SKIP() << "core dumps do not go to the working directory here";
  }
  StagedCore stage;
  const std::string core = Script(stage, "fake-core", GetParam().script);
  ToolProcess tool({kSupervisor, "--core", core, "--workdir", stage.WorkDir().string()});
  EXPECT_EQ(tool.WaitForExit(kWaitLimit), GetParam().code) << tool.Transcript();
  EXPECT_TRUE(tool.WaitForLine(GetParam().ending, kWaitLimit)) << tool.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Cores, SupervisorExitTest,
                         ::testing::Values(ExitCase{"ExitCode", "exit 3", 3, "core exited with code 3"},
                                           ExitCase{"KilledBySignal", "kill -KILL $$", 128 + SIGKILL,
                                                    "core killed by signal SIGKILL, no core dump"},
                                           ExitCase{"DumpedCore", "ulimit -c unlimited\nkill -QUIT $$", 128 + SIGQUIT,
                                                    "core killed by signal SIGQUIT, core dumped", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A process that outlives the core keeps the core's end of the link open;
// the supervisor still ends with the core.
TEST(SupervisorTool, EndsWithTheCoreWhileAnotherProcessHoldsTheLink) {
  StagedCore stage;
  const std::string core = Script(stage, "fake-core",
                                  "sleep 120 </dev/null >/dev/null 2>&1 &\n"
                                  "echo $! > holder.pid\n"
                                  "exit 4");
  {
    ToolProcess tool({kSupervisor, "--core", core, "--workdir", stage.WorkDir().string()});
    EXPECT_EQ(tool.WaitForExit(kWaitLimit), 4) << tool.Transcript();
  }
  const std::string holder = stage.ReadFile("holder.pid");
  if (!holder.empty()) kill(std::stoi(holder), SIGKILL);
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;  // "{stage}" stands for the stage's root
  int code;
  std::string message;
};

// Names the case in test listings.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class SupervisorErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SupervisorErrorTest, RefusesWithAClearMessage) {
  StagedCore stage;
  stage.WriteFile("plain-file", "not a program");
  std::vector<std::string> argv = {kSupervisor};
  for (std::string argument : GetParam().arguments) {
    if (const auto at = argument.find("{stage}"); at != std::string::npos) {
      argument.replace(at, 7, stage.Root().string());
    }
    argv.push_back(argument);
  }
  ToolProcess tool(argv);
  EXPECT_EQ(tool.WaitForExit(kWaitLimit), GetParam().code) << tool.Transcript();
  EXPECT_TRUE(tool.WaitForErrorLine(GetParam().message, kWaitLimit)) << tool.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SupervisorErrorTest,
    ::testing::Values(ErrorCase{"UnknownOption", {"--bogus"}, 64, "unknown argument '--bogus'"},
                      ErrorCase{"MissingValue", {"--core"}, 64, "--core needs a value"},
                      ErrorCase{"BadIndex", {"--send", "4096:1:x"}, 64, "bad plug-in index in '4096:1:x'"},
                      ErrorCase{"BadCommand", {"--send", "1:abc:x"}, 64, "bad command in '1:abc:x'"},
                      ErrorCase{"MissingCore", {"--core", "{stage}/nowhere/dvrcore"}, 127, "cannot find the core"},
                      ErrorCase{
                          "CoreNotExecutable", {"--core", "{stage}/work/plain-file"}, 127, "is not an executable file"},
                      ErrorCase{"MissingWorkdir",
                                {"--core", "{stage}/bin/dvrcore", "--workdir", "{stage}/nowhere"},
                                127,
                                "is not a directory"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace dvrtest
