// A run of the real executable with two real plug-ins (see plugins/bus_peer.cpp):
// ordinary events in order, a configuration document offered through IOCTL,
// a request answered on a request thread with paced replies, a foreign request
// handle refused, a failing Write logged, a release, and at the end the leak
// report naming the two buffers the listener never gave back.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

std::vector<std::string> Trace(const StagedCore& stage, const char* file) {
  return CompleteLines(stage.ReadFile(file));
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines that start with prefix, in order.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

TEST(BusEndToEnd, EventsRequestsRetentionAndTheLeakReport) {
  StagedCore stage;
  stage.AddPlugin("eb_talker", "talker.so");
  stage.AddPlugin("eb_listener", "listener.so");
  CoreProcess core(stage);

  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto listener = Trace(stage, "listener.trace");
        return Has(listener, "write msg 49") && Has(listener, "write reply 2") && Has(listener, "release result=0");
      },
      kWaitLimit))
      << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  const auto talker = Trace(stage, "talker.trace");
  EXPECT_TRUE(Has(talker, "config result=0"));
  EXPECT_TRUE(Has(talker, "foreign result=1"));
  EXPECT_TRUE(Has(talker, "request result=0"));
  EXPECT_TRUE(Has(talker, "read request=9 data=question"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Has(talker, "reply " + std::to_string(i) + " result=0")) << i;

  const auto listener = Trace(stage, "listener.trace");
  std::vector<std::string> expectedMessages, expectedReplies;
  for (int i = 0; i < 50; ++i) expectedMessages.push_back("write msg " + std::to_string(i));
  for (int i = 0; i < 3; ++i) expectedReplies.push_back("write reply " + std::to_string(i));
  EXPECT_EQ(Starting(listener, "write msg "), expectedMessages);
  EXPECT_EQ(Starting(listener, "write reply "), expectedReplies);
  // The talker's document reaches the listener through IOCTL only.
  EXPECT_TRUE(Has(listener, "config <Qorv Delta=\"1\"/>"));
  EXPECT_FALSE(Has(listener, "write <Qorv Delta=\"1\"/>"));
  EXPECT_EQ(Starting(listener, "release result="), std::vector<std::string>{"release result=0"});

  const auto lines = core.TextLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("plugin listener.so write returned 0 error 7") != std::string::npos;
                          }),
            1)
      << core.Transcript();
  // Two leaked buffers ("msg 0" and "msg 1"), reported in ascending address order.
  const std::regex leak("address 0x([0-9a-f]+) leaked by plugin 00120000$");
  std::vector<unsigned long long> addresses;
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_search(line, match, leak)) addresses.push_back(std::strtoull(match[1].str().c_str(), nullptr, 16));
  }
  ASSERT_EQ(addresses.size(), 2u) << core.Transcript();
  EXPECT_LT(addresses[0], addresses[1]);
}

}  // namespace
}  // namespace dvrtest
