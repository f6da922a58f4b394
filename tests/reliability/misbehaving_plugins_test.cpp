// Misbehaving plug-ins on the real executable: one whose every entry point
// fails, and one that raises events from Load, Close, Unload and from its
// worker thread while the core stops, and sends the supervisor a message far
// larger than a packet. The core logs each failure, frees every message
// exactly once (a sanitized build reports any leak or double free, which
// fails the test through the harness) and exits with 0.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/harness/harness.h"
#include "tests/reliability/plugins/rogue_protocol.h"

namespace dvrtest {
namespace {

TEST(MisbehavingPlugins, FailingEveryEntryPointIsLoggedAndTheCoreStopsCleanly) {
  StagedCore stage;
  // Subscribed to log records, so that the core's level-25 lines reach Write.
  stage.AddProbe("failing.so",
                 "id=0x430000\nsub6=-1\nwrite=1\nopen_result=-1\nclose_result=1\nclose_error=2\n"
                 "unload_result=3\nwrite_result=4\nwrite_error=5\nioctl_result=6\nioctl_error=7\n");
  CoreProcess core(stage, CoreOptions::WithSocket());
  ASSERT_TRUE(core.Ipc().SendIdentity("kestruned", "1"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Ipc().Send(IPC_TARGET_FOR_INDEX(0x43), 100, 0, "for the failing plug-in"));
  ASSERT_TRUE(core.WaitForLine("plugin failing.so ipc ioctl returned 6 error 7", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Ipc().SendStop());
  ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  const std::string out = core.StdoutRaw();
  for (const char* line :
       {"plugin failing.so write returned 4 error 5", "plugin failing.so update config returned 6 error 7",
        "plugin failing.so ipc ioctl returned 6 error 7", "plugin failing.so close returned 1 error 2",
        "plugin failing.so unload returned 3 error 0"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << core.Transcript();
  }
  // A failed Open is reported in the status document only.
  EXPECT_NE(stage.ReadFile("plugins.xml").find("OpenCode=\"-1\""), std::string::npos) << stage.ReadFile("plugins.xml");
}

TEST(MisbehavingPlugins, RaisingFromLoadCloseUnloadAndAfterCloseLeaksNothing) {
  StagedCore stage;
  stage.AddPlugin("rogue_plugin", "rogue.so");
  CoreProcess core(stage, CoreOptions::WithSocket());
  IpcEnd& ipc = core.Ipc();
  ASSERT_TRUE(ipc.SendIdentity("kestruned", "1"));
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();

  // The huge message arrives whole, cut into packets of at most 65536 bytes.
  std::string huge;
  std::map<uint32_t, int> small;  // command -> packets
  std::size_t hugePackets = 0;
  while (huge.size() < rogue::kHugeBytes) {
    const auto packet = ipc.Receive(kWaitLimit);
    ASSERT_TRUE(packet) << huge.size() << " bytes of the huge message\n" << core.Transcript();
    if (packet->bytes.size() >= 16 && packet->command == rogue::kLoadCommand && huge.empty()) {
      ++small[packet->command];
      continue;
    }
    EXPECT_LE(packet->bytes.size(), 65536u);
    huge += packet->bytes;
    ++hugePackets;
  }
  EXPECT_EQ(hugePackets, 4u);
  ASSERT_EQ(huge.size(), rogue::kHugeBytes);
  for (std::size_t i = 0; i < huge.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(huge[i]), rogue::PatternByte(i)) << "byte " << i;
  }
  EXPECT_EQ(small[rogue::kLoadCommand], 1);

  ASSERT_TRUE(ipc.SendStop());
  ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  for (const char* line : {"rogue: load", "rogue: close", "rogue: unload"}) {
    EXPECT_NE(core.StdoutRaw().find(line), std::string::npos) << line << "\n" << core.Transcript();
  }
  std::istringstream summary(stage.ReadFile("rogue.summary"));
  std::map<std::string, uint64_t> values;
  for (std::string key; summary >> key;) summary >> values[key];
  EXPECT_EQ(values["close_event_result"], static_cast<uint64_t>(EVENT_RESULT_REFUSED));
  // The worker kept raising while the core stopped; how many the core took
  // depends on the moment its I/O service stopped, but each was freed once.
  EXPECT_GT(values["after_close_messages"], 0u);
}

}  // namespace
}  // namespace dvrtest
