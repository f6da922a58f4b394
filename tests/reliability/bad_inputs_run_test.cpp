// Bad inputs at the real executable's outer edges: command lines that are
// not what the supervising daemon passes, and a flood of supervisor packets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/reliability/plugins/stress_protocol.h"

namespace dvrtest {
namespace {

enum class Outcome {
  kRefused,  // initialisation refused: "failed to open ipc pipe: <reason>", exit code 2
  kNoLink    // runs without a supervisor link until SIGTERM, then exit code 0
};

constexpr int kStreamSocketFd = 100;

// Pre-exec hook: one end of a stream socket pair at kStreamSocketFd.
int StreamSocketAt100() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return errno;
  return dup2(pair[0], kStreamSocketFd) < 0 ? errno : 0;
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  Outcome outcome;
  const char* reason = nullptr;  // kRefused: what follows "failed to open ipc pipe: "
  int (*preExec)() = nullptr;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class BadCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(BadCommandLine, EndsAsTheNumberItReadsAsDecides) {
  StagedCore stage;
  CoreOptions options = CoreOptions::WithArguments(GetParam().arguments);
  if (GetParam().preExec != nullptr) options.preExec = GetParam().preExec;
  CoreProcess core(stage, options);
  switch (GetParam().outcome) {
    case Outcome::kRefused:
      EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << core.Transcript();
      EXPECT_EQ(core.StderrRaw(), "failed to initialize core\n");
      EXPECT_NE(core.StdoutRaw().find(std::string("failed to open ipc pipe: ") + GetParam().reason), std::string::npos)
          << core.Transcript();
      break;
    case Outcome::kNoLink:
      ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
      ASSERT_TRUE(core.Signal(SIGTERM));
      EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
      EXPECT_EQ(core.StderrRaw(), "");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BadCommandLine,
    testing::Values(
        // No digits read as 0: standard input, /dev/null here, which is no socket.
        CommandLineCase{"not_a_number", {"abc"}, Outcome::kRefused, "descriptor 0 is not a socket"},
        CommandLineCase{"empty", {""}, Outcome::kRefused, "descriptor 0 is not a socket"},
        CommandLineCase{"stream_socket",
                        {"100"},
                        Outcome::kRefused,
                        "descriptor 100 is a socket of type 1, not a sequenced-packet socket",
                        StreamSocketAt100},
        // Truncated to 32 bits: a descriptor that cannot exist.
        CommandLineCase{
            "truncated_to_a_negative", {"2147483648"}, Outcome::kRefused, "descriptor -2147483648 is not open"},
        // Truncated to 32 bits it is -1: no supervisor link.
        CommandLineCase{"truncated_to_minus_one", {"4294967295"}, Outcome::kNoLink},
        // A lone dash is an option, and options are skipped.
        CommandLineCase{"lone_dash", {"-"}, Outcome::kNoLink},
        CommandLineCase{"two_dashes_help", {"--help"}, Outcome::kNoLink}),
    [](const testing::TestParamInfo<CommandLineCase>& test) { return std::string(test.param.name); });

// A flood of packets: many for a plug-in (which answers each one, so packets
// flow back just as fast) and many for nobody, then a stop. Every packet ahead
// of the stop reaches its plug-in, the rest are dropped silently, and the core
// stops cleanly however much is still on its way.
TEST(SupervisorFlood, EveryPacketAheadOfTheStopIsHandledAndTheCoreStops) {
  constexpr uint32_t kPings = 20000;
  constexpr uint32_t kForNobody = 5000;
  StagedCore stage;
  stage.AddPlugin("stress_plugin", "producer1.so");
  CoreProcess core(stage, CoreOptions::WithSocket());
  IpcEnd& ipc = core.Ipc();
  ASSERT_TRUE(ipc.SendIdentity("kestruned", "flood"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();

  const uint32_t producer = IPC_TARGET_FOR_INDEX(PLUGIN_INDEX(stress::kProducerIds[0]));
  const uint32_t nobody = IPC_TARGET_FOR_INDEX(0x7FF);
  for (uint32_t i = 0; i < kPings + kForNobody; ++i) {
    const bool forNobody = i % 5 == 4 && i / 5 < kForNobody;
    ASSERT_TRUE(ipc.Send(forNobody ? nobody : producer, stress::kPingCommand, i, "flood")) << "packet " << i << "\n"
                                                                                           << core.Transcript();
  }
  ASSERT_TRUE(ipc.SendStop());
  // Whatever the core still sends, it ends by closing its end.
  for (auto deadline = Clock::now() + kWaitLimit; !ipc.PeerClosed() && Clock::now() < deadline;) {
    ipc.Receive(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  std::istringstream summary(stage.ReadFile("producer1.summary"));
  std::map<std::string, std::string> values;
  for (std::string key, value; summary >> key >> value;) values[key] = value;
  EXPECT_EQ(values["pings"], std::to_string(kPings));
  EXPECT_EQ(values["errors"], "0");
  // The packets for nobody went without a word.
  EXPECT_EQ(core.StdoutRaw().find("ipc"), std::string::npos) << core.Transcript();
}

}  // namespace
}  // namespace dvrtest
