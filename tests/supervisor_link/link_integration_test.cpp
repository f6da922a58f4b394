// The supervisor link of the real executable: a staged core with the recorder
// plug-ins, the test playing the daemon on its end of the socket pair.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/harness/harness.h"
#include "tests/supervisor_link/plugins/ipc_recorder.h"

namespace {

using namespace dvrtest;

constexpr uint32_t kRecorder = IPC_TARGET_FOR_INDEX(RECORDER_INDEX);

// The position of the first text line containing text, or -1.
long LineIndex(const CoreProcess& core, std::string_view text) {
  const auto lines = core.TextLines();
  const auto found = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string& line) { return line.find(text) != std::string::npos; });
  return found == lines.end() ? -1 : found - lines.begin();
}

TEST(LinkIntegration, PacketDuringTheStartupWaitReachesThePluginBeforeItIsOpened) {
  StagedCore stage;
  stage.AddPlugin("sl_ipc_recorder", "recorder.so");
  CoreProcess core(stage, CoreOptions::WithSocket());

  // No identity yet: the core is loading or in its start-up wait.
  ASSERT_TRUE(core.Ipc().Send(kRecorder, 1, 0, "early"));
  const auto line = core.WaitForLine("ipcrec recorder packet", kWaitLimit);
  ASSERT_TRUE(line) << core.Transcript();
  EXPECT_NE(StripAnsi(*line).find("command=1 aux=0 opened=0 payload=early"), std::string::npos) << *line;

  ASSERT_TRUE(core.Ipc().SendIdentity("test-supervisor", "7.7.7"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  EXPECT_LT(LineIndex(core, "ipcrec recorder packet"), LineIndex(core, "successfully started core version"));

  ASSERT_TRUE(core.Ipc().SendStop());
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
}

// Events queued while the core waits for the identity (here log lines that
// go on to the plug-ins, raised from the I/O service thread by packets) do
// not end the wait: an identity sent after them still reaches plugins.xml.
TEST(LinkIntegration, EventsQueuedDuringTheStartupWaitDoNotEndIt) {
  StagedCore stage;
  stage.AddPlugin("sl_ipc_recorder", "recorder.so");
  CoreProcess core(stage, CoreOptions::WithSocket());

  // Loaded: the core is in its wait, or about to be.
  ASSERT_TRUE(core.WaitForLine("Core: Loaded plugin: recorder.so", kWaitLimit)) << core.Transcript();
  for (const char* note : {"n1", "n2", "n3"}) ASSERT_TRUE(core.Ipc().Send(kRecorder, RECORDER_NOTE, 0, note));
  ASSERT_TRUE(core.WaitForLine("ipcrec recorder note n3", kWaitLimit)) << core.Transcript();
  EXPECT_EQ(LineIndex(core, "successfully started core version"), -1);

  ASSERT_TRUE(core.Ipc().SendIdentity("late-supervisor", "8.8.8"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  const std::string status = stage.ReadFile("plugins.xml");
  EXPECT_NE(status.find("late-supervisor"), std::string::npos) << status;
  EXPECT_NE(status.find("8.8.8"), std::string::npos) << status;

  ASSERT_TRUE(core.Ipc().SendStop());
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
}

TEST(LinkIntegration, IdentitySentAtOnceDoesNotCostTheStartupWait) {
  StagedCore stage;
  stage.AddPlugin("sl_ipc_recorder", "recorder.so");
  CoreProcess core(stage, CoreOptions::WithSocket());

  // Sent before the core can have reached its wait. Missed, it would cost
  // the full ten-second wait; the limit below is generous for anything else.
  ASSERT_TRUE(core.Ipc().SendIdentity("test-supervisor", "7.7.7"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", milliseconds(8000))) << core.Transcript();
  // It had arrived when the plug-ins were opened and the status written.
  const std::string status = stage.ReadFile("plugins.xml");
  EXPECT_NE(status.find("test-supervisor"), std::string::npos) << status;
  EXPECT_NE(status.find("7.7.7"), std::string::npos) << status;

  ASSERT_TRUE(core.Ipc().SendStop());
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
}

TEST(LinkIntegration, PacketsTravelBothWaysThroughTheFirstPluginOfTheIndex) {
  StagedCore stage;
  stage.AddPlugin("sl_ipc_recorder", "a-recorder.so");
  stage.AddPlugin("sl_ipc_recorder_twin", "b-twin.so");  // same index, later in the order
  CoreProcess core(stage, CoreOptions::WithSocket());
  IpcEnd& ipc = core.Ipc();
  ASSERT_TRUE(ipc.SendIdentity("test-supervisor", "7.7.7"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();

  // One reply.
  ASSERT_TRUE(ipc.Send(kRecorder | 0x123u, RECORDER_ECHO, 0, "ping"));
  auto reply = ipc.Receive(kWaitLimit);
  ASSERT_TRUE(reply) << core.Transcript();
  EXPECT_EQ(reply->command, static_cast<uint32_t>(RECORDER_ECHO_REPLY));
  EXPECT_EQ(reply->target, kRecorder | 0x123u);
  EXPECT_EQ(reply->payload, "echo:ping");

  // Several messages, in the order raised.
  ASSERT_TRUE(ipc.Send(kRecorder, RECORDER_BURST, 0, "5"));
  for (int i = 0; i < 5; ++i) {
    reply = ipc.Receive(kWaitLimit);
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->payload, "seq:" + std::to_string(i));
  }

  // One message longer than a packet: a full packet and the rest.
  const std::size_t size = IPC_MAX_PACKET + 100;
  ASSERT_TRUE(ipc.Send(kRecorder, RECORDER_BIG, 0, std::to_string(size)));
  std::string bytes;
  for (std::size_t expected : {std::size_t{IPC_MAX_PACKET}, std::size_t{100}}) {
    reply = ipc.Receive(kWaitLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), expected);
    bytes += reply->bytes;
  }
  std::string pattern(size, '\0');
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<char>(i % 251);
  EXPECT_TRUE(bytes == pattern);

  // A failing IOCTL is logged with the plug-in's file name.
  ASSERT_TRUE(ipc.Send(kRecorder, RECORDER_FAIL, 0));
  EXPECT_TRUE(core.WaitForLine("plugin a-recorder.so ipc ioctl returned 0 error 5", kWaitLimit)) << core.Transcript();

  // A stop command: no disconnect, no pause.
  ASSERT_TRUE(ipc.SendStop());
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(LineIndex(core, "ipcrec twin packet"), -1);
  EXPECT_EQ(LineIndex(core, "kestruned ipc pipe disconnected"), -1);
}

}  // namespace
