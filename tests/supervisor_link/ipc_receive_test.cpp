// The receive path in process: packets written on the daemon's end of a real
// socket pair, read by the core's own read handler on its I/O service thread,
// delivered to fake plug-ins.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/supervisor_link/link_fixture.h"
#include "tests/support/ioctl_records.h"

namespace dvrtest::supervisor_link {
namespace {

// Two plug-ins share index 0x31 (only the first in the table may receive
// packets); a third has index 0x32. Bits 0-19 of a target are not the index.
constexpr uint64_t kFirstId = 0x310001;
constexpr uint64_t kTwinId = 0x310002;
constexpr uint64_t kOtherId = 0x320001;
constexpr uint32_t kShared = IPC_TARGET_FOR_INDEX(0x31) | 0xABCDEu;
constexpr uint32_t kOther = IPC_TARGET_FOR_INDEX(0x32);
constexpr uint32_t kNobody = IPC_TARGET_FOR_INDEX(0x7FF);

class ReceiveTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    AddPlugin(kFirstId, "first.so", 1);
    AddPlugin(kTwinId, "twin.so", 2);
    AddPlugin(kOtherId, "other.so", 3);
    StartIoThread(/*startReading=*/true, /*keepAlive=*/false);
  }

  std::string Held() {
    return OnIoThread([this] {
      const auto& buffer = Access::receiveBuffer(*core);
      return std::string(reinterpret_cast<const char*>(buffer.data()), Access::receiveFill(*core));
    });
  }

  std::pair<std::string, std::string> Identity() {
    return Access::WithQueueLock(
        *core, [this] { return std::make_pair(Access::supervisorFileName(*core), Access::supervisorVersion(*core)); });
  }
};

TEST_F(ReceiveTest, PacketReachesFirstPluginOfItsIndexWholeThroughTheReceiveBuffer) {
  const std::string shared = Packet(kShared, 20, 0, "hello");
  Write(shared);
  Write(Packet(kOther, 21, 0, "other"));
  Write(Packet(kShared, 22, 0));
  ASSERT_TRUE(Ioctls().WaitForCalls(3));

  const auto calls = Ioctls().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].plugin, 1);
  EXPECT_EQ(calls[1].plugin, 3);
  EXPECT_EQ(calls[2].plugin, 1);  // never the twin that shares the index

  const IoctlCall& call = calls[0];
  EXPECT_EQ(call.bytes, shared);
  ExpectIoctlRecordsWithData(call.in, call.out, IOCTL_IPC_PACKET, shared.size());
  EXPECT_EQ(call.in.data.pointer, Access::receiveBuffer(*core).data());  // no copy
  EXPECT_EQ(core->Count("ipc ioctl"), 0u);
}

// On a sequenced-packet socket one write is one read, so the writes of a case
// are the reads the core sees.
struct ReassemblyCase {
  const char* name;
  std::vector<std::string> writes;
  std::vector<uint64_t> fillAfter;      // bytes held after each write
  std::vector<std::size_t> callsAfter;  // packets delivered after each write
  std::vector<std::string> packets;     // delivered, in order
};

// Names the case in test listings.
void PrintTo(const ReassemblyCase& c, std::ostream* out) { *out << c.name; }

std::string Part(const std::string& s, std::size_t from, std::size_t to = std::string::npos) {
  return s.substr(from, to == std::string::npos ? to : to - from);
}

std::vector<ReassemblyCase> ReassemblyCases() {
  const std::string one = Packet(kShared, 30, 0, "one");
  const std::string two = Packet(kOther, 31, 0, std::string(300, 'b'));
  const std::string three = Packet(kShared, 32, 0, "three-three");
  const std::string long1 = Packet(kShared, 33, 0, std::string(1000, 'x'));
  const std::string full = Packet(kShared, 34, 0, std::string(IPC_MAX_PACKET - IPC_HEADER_SIZE, 'f'));
  const std::string full2 = Packet(kOther, 35, 0, std::string(IPC_MAX_PACKET - IPC_HEADER_SIZE, 'g'));
  return {
      {"HeaderOverTwoReads", {Part(one, 0, 10), Part(one, 10)}, {10, 0}, {0, 1}, {one}},
      {"PacketOverThreeReads",
       {Part(long1, 0, 16), Part(long1, 16, 500), Part(long1, 500)},
       {16, 500, 0},
       {0, 0, 1},
       {long1}},
      {"TwoWholePacketsAndFiveBytes",
       {one + two + Part(three, 0, 5), Part(three, 5)},
       {5, 0},
       {2, 3},
       {one, two, three}},
      {"ExactlyFullBufferTwice", {full, full2}, {0, 0}, {1, 2}, {full, full2}},
  };
}

class ReassemblyTest : public ReceiveTest, public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(ReassemblyTest, HandlesEachPacketInTheReadThatCompletesIt) {
  const ReassemblyCase& c = GetParam();
  std::string written;
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    Write(c.writes[i]);
    written += c.writes[i];
    ASSERT_TRUE(Ioctls().WaitForCalls(c.callsAfter[i])) << "write " << i;
    ASSERT_TRUE(WaitForFill(c.fillAfter[i])) << "write " << i;
    EXPECT_EQ(Ioctls().Calls().size(), c.callsAfter[i]) << "write " << i;
    // What is held is the unhandled tail, moved to the front of the buffer.
    EXPECT_EQ(Held(), written.substr(written.size() - c.fillAfter[i])) << "write " << i;
  }
  const auto calls = Ioctls().Calls();
  ASSERT_EQ(calls.size(), c.packets.size());
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].bytes, c.packets[i]) << "packet " << i;
  EXPECT_EQ(core->Count("bad ipc packet length"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reads, ReassemblyTest, ::testing::ValuesIn(ReassemblyCases()),
                         [](const auto& test) { return std::string(test.param.name); });

class BadLengthTest : public ReceiveTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BadLengthTest, IsReportedOnceTheHeaderIsHeldAndDropsEverythingHeld) {
  const uint32_t badLength = GetParam();
  // The header alone: no more data is awaited before the verdict.
  Write(Header(badLength, kShared, 40));
  ASSERT_TRUE(core->WaitForCount("50 bad ipc packet length", 1));
  EXPECT_TRUE(WaitForFill(0));

  // A good packet, then a bad header and bytes after it, in one read: the good
  // one is handled, everything from the bad header on is dropped.
  const std::string good = Packet(kShared, 41, 0, "good");
  Write(good + Header(badLength, kShared, 42) + Packet(kShared, 43, 0, "lost"));
  ASSERT_TRUE(core->WaitForCount("50 bad ipc packet length", 2));
  EXPECT_TRUE(WaitForFill(0));

  // Reading goes on with an empty buffer.
  const std::string after = Packet(kOther, 44, 0, "after");
  Write(after);
  ASSERT_TRUE(Ioctls().WaitForCalls(2));
  const auto calls = Ioctls().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].bytes, good);
  EXPECT_EQ(calls[1].bytes, after);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BadLengthTest, ::testing::Values(15u, 65537u, 0u));

// A write longer than the free tail of the buffer: the kernel cuts the read
// and the rest of the write is lost. The whole packets before the cut are
// handled; the one the cut went through is dropped, never completed from the
// next write; the cut is logged with what it cost.
struct CutReadCase {
  const char* name;
  std::vector<std::string> writes;   // the last one is cut
  std::vector<std::string> packets;  // delivered, in order
  std::string line;                  // the log line of the cut
};

// Names the case in test listings.
void PrintTo(const CutReadCase& c, std::ostream* out) { *out << c.name; }

std::vector<CutReadCase> CutReadCases() {
  const std::string one = Packet(kShared, 90, 0, "one");
  const std::string big = Packet(kOther, 91, 0, std::string(IPC_MAX_PACKET - IPC_HEADER_SIZE, 'b'));
  const std::string long1 = Packet(kShared, 92, 0, std::string(1000, 'x'));
  const std::string lost = std::to_string(one.size());
  return {
      {"WriteLongerThanTheBuffer",
       {one + big},
       {one},
       "50 ipc read cut short: " + lost + " bytes lost, " + std::to_string(IPC_MAX_PACKET - one.size()) +
           " bytes of an incomplete packet dropped"},
      {"CutAfterAPacketCompletedFromAnEarlierRead",
       {Part(long1, 0, 500), Part(long1, 500) + big},
       {long1},
       // The 500 bytes held take as much room from the free tail.
       "50 ipc read cut short: " + std::to_string(long1.size()) + " bytes lost, " +
           std::to_string(IPC_MAX_PACKET - long1.size()) + " bytes of an incomplete packet dropped"},
      {"CutAtAPacketBoundary",
       {big + one},
       {big},
       "50 ipc read cut short: " + lost + " bytes lost, 0 bytes of an incomplete packet dropped"},
  };
}

class CutReadTest : public ReceiveTest, public ::testing::WithParamInterface<CutReadCase> {};

TEST_P(CutReadTest, HandlesTheWholePacketsAndDropsTheCutOne) {
  const CutReadCase& c = GetParam();
  for (const std::string& bytes : c.writes) Write(bytes);
  ASSERT_TRUE(core->WaitForCount(c.line, 1)) << testing::PrintToString(core->Lines());
  EXPECT_TRUE(WaitForFill(0));

  const std::string after = Packet(kShared, 99, 0, "after the cut");
  Write(after);
  ASSERT_TRUE(Ioctls().WaitForCalls(c.packets.size() + 1));
  std::vector<std::string> expected = c.packets;
  expected.push_back(after);
  std::vector<std::string> delivered;
  for (const IoctlCall& call : Ioctls().Calls()) delivered.push_back(call.bytes);
  EXPECT_TRUE(delivered == expected) << delivered.size() << " packets delivered, " << expected.size() << " expected";
  EXPECT_EQ(core->Count("ipc read cut short"), 1u);
  EXPECT_EQ(core->Count("bad ipc packet length"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reads, CutReadTest, ::testing::ValuesIn(CutReadCases()),
                         [](const auto& test) { return std::string(test.param.name); });

struct StopCase {
  const char* name;
  uint32_t target;
  std::string payload;
};

// Names the case in test listings.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopTest : public ReceiveTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsWithoutReachingAPluginAndKeepsReading) {
  Write(Packet(GetParam().target, IPC_COMMAND_STOP, 0, GetParam().payload));
  const std::string after = Packet(kShared, 50, 0, "after the stop");
  Write(after);
  ASSERT_TRUE(Ioctls().WaitForCalls(1));

  EXPECT_TRUE(Access::stopRequested(*core).load());
  EXPECT_FALSE(Access::supervisorDisconnected(*core).load());
  EXPECT_TRUE(Access::ipcOpen(*core).load());
  const auto calls = Ioctls().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bytes, after);
}

INSTANTIATE_TEST_SUITE_P(Packets, StopTest,
                         ::testing::Values(StopCase{"WithPayloadForAPlugin", kShared, "ignored payload"},
                                           StopCase{"ForNoPlugin", kNobody, ""}),
                         [](const auto& test) { return std::string(test.param.name); });

struct IdentityCase {
  const char* name;
  std::vector<std::string> payloads;  // identity packets, in order
  std::string fileName;
  std::string version;
};

// Names the case in test listings.
void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }

using namespace std::string_literals;

class IdentityTest : public ReceiveTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, SplitsAtZeroBytesAndReachesNoPlugin) {
  std::string packets;
  for (const auto& payload : GetParam().payloads) packets += Packet(kShared, IPC_COMMAND_IDENTITY, 0, payload);
  // A packet for a plug-in behind them shows when they have all been handled.
  packets += Packet(kOther, 60, 0);
  Write(packets);
  ASSERT_TRUE(Ioctls().WaitForCalls(1));

  EXPECT_EQ(Ioctls().Calls().size(), 1u);
  EXPECT_EQ(Identity(), std::make_pair(GetParam().fileName, GetParam().version));
  EXPECT_TRUE(Access::WithQueueLock(*core, [this] { return Access::identityReceived(*core); }));
}

// Kept packed by hand: the formatter would put one item on each line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Payloads, IdentityTest,
    ::testing::Values(IdentityCase{"NameAndVersion", {"kestruned\0" "2.1"s}, "kestruned", "2.1"},
                      IdentityCase{"NoZeroByteKeepsVersion", {"old\0" "1.0"s, "renamed"}, "renamed", "1.0"},
                      IdentityCase{"ThirdEmptyField", {"kestruned\0" "2.1\0"s}, "kestruned", "2.1"},
                      IdentityCase{"EmptyFileName", {"\0" "2.1"s}, "", "2.1"},
                      IdentityCase{"EmptyVersion", {"kestruned\0"s}, "kestruned", ""}),
                          // clang-format on
                          [](const auto& test) { return std::string(test.param.name); });

TEST_F(ReceiveTest, IdentityCommandWithoutPayloadIsRoutedToThePlugin) {
  const std::string bare = Packet(kShared, IPC_COMMAND_IDENTITY, 0);
  Write(bare);
  ASSERT_TRUE(Ioctls().WaitForCalls(1));
  EXPECT_EQ(Ioctls().Calls()[0].plugin, 1);
  EXPECT_EQ(Ioctls().Calls()[0].bytes, bare);
  EXPECT_EQ(Identity(), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(Access::WithQueueLock(*core, [this] { return Access::identityReceived(*core); }));
}

TEST_F(ReceiveTest, FailingIoctlIsLoggedAndTheNextPacketIsHandled) {
  // aux: upper half the plug-in's result, lower half its error.
  Write(Packet(kShared, 70, 0x00000005u) + Packet(kShared, 71, 0x00030000u) + Packet(kOther, 72, 0xFFFF0002u) +
        Packet(kShared, 73, 0));
  ASSERT_TRUE(Ioctls().WaitForCalls(4));
  ASSERT_TRUE(core->WaitForCount("ipc ioctl returned", 3));
  EXPECT_EQ(core->Count("0 plugin first.so ipc ioctl returned 0 error 5"), 1u);
  EXPECT_EQ(core->Count("0 plugin first.so ipc ioctl returned 3 error 0"), 1u);
  EXPECT_EQ(core->Count("0 plugin other.so ipc ioctl returned -1 error 2"), 1u);
  EXPECT_EQ(core->Count("ipc ioctl returned"), 3u);
}

TEST_F(ReceiveTest, EndOfStreamDisconnectsOnceAndReadsNoMore) {
  ClosePeer();
  // No read is posted again: the I/O service runs out of work and returns.
  ASSERT_TRUE(WaitForIoThreadEnd());

  const auto lines = core->Formatted();
  EXPECT_EQ(lines, (std::vector<std::string>{"100 kestruned ipc pipe disconnected",
                                             "100 sleeping for one minute to allow active watchdogs to expire..."}));
  EXPECT_TRUE(Access::stopRequested(*core).load());
  EXPECT_TRUE(Access::supervisorDisconnected(*core).load());
  EXPECT_FALSE(Access::ipcOpen(*core).load());
  EXPECT_FALSE(Access::ipcSocket(*core).is_open());
  EXPECT_TRUE(Ioctls().Calls().empty());
}

// The close pass reorders the table while packets still arrive: each packet is
// routed by one whole order, the old or the new, and reaches exactly one plug-in.
TEST_F(ReceiveTest, PacketsRoutedWhileTheTableIsReorderedReachOnePluginEach) {
  auto& table = Access::loadedPlugins(*core);
  const dvr::PluginTable::Order_t original = table.Order();
  const dvr::PluginTable::Order_t reversed(original.rbegin(), original.rend());
  std::atomic<bool> done{false};
  std::thread closePass([&] {  // the table's only writer meanwhile
    for (bool flip = false; !done.load(); flip = !flip) table.Reorder(flip ? original : reversed);
  });
  constexpr std::size_t kPackets = 400;
  for (std::size_t i = 0; i < kPackets; ++i) Write(Packet(i % 2 == 0 ? kShared : kOther, 80, 0));
  const bool allDelivered = Ioctls().WaitForCalls(kPackets);
  done = true;
  closePass.join();
  ASSERT_TRUE(allDelivered);

  const auto calls = Ioctls().Calls();
  ASSERT_EQ(calls.size(), kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(calls[i].plugin == 1 || calls[i].plugin == 2) << "packet " << i;  // whichever came first
    } else {
      EXPECT_EQ(calls[i].plugin, 3) << "packet " << i;
    }
  }
}

// Without the I/O service thread: the read handler is called directly with a
// socket whose descriptor has been closed behind the I/O service's back, so
// that its close fails.
class CloseFailureTest : public LinkFixture {};

TEST_F(CloseFailureTest, FailingCloseStillLeavesTheChannelAbsent) {
  ASSERT_EQ(close(Access::ipcSocket(*core).native_handle()), 0);
  Access::OnIpcRead(*core, boost::asio::error::connection_reset, 0);

  EXPECT_EQ(core->Count("kestruned ipc pipe disconnected"), 1u);
  EXPECT_EQ(core->Count("close"), 1u) << ::testing::PrintToString(core->Formatted());
  EXPECT_FALSE(Access::ipcOpen(*core).load());
  EXPECT_FALSE(Access::ipcSocket(*core).is_open());
  EXPECT_TRUE(Access::stopRequested(*core).load());
  EXPECT_TRUE(Access::supervisorDisconnected(*core).load());
}

// A long burst, driven on the test thread as the I/O service thread: the
// packets are all waiting before the first read, so the reads made at once
// fill a whole turn and the rest of the burst is read with the socket
// released from the I/O service.
class BurstTest : public LinkFixture {
 protected:
  static constexpr int kBurst = 100;  // more than one turn of reads

  void SetUp() override {
    LinkFixture::SetUp();
    AddPlugin(kFirstId, "first.so", 1);
    socket = Access::ipcSocket(*core).native_handle();
    for (int i = 0; i < kBurst; ++i) Write(Packet(kShared, 40, 0, std::to_string(i)));
  }

  // Runs the handlers that are ready now (a pending read is not one).
  void Poll() {
    auto& io = Access::ioService(*core);
    io.restart();
    io.poll();
  }

  // After the first turn: part of the burst delivered, the socket released.
  void ExpectFirstTurnReadUnwatched() {
    Access::ContinueIpcRead(*core, true);
    const std::size_t firstTurn = Ioctls().Calls().size();
    EXPECT_GT(firstTurn, 0u);
    EXPECT_LT(firstTurn, static_cast<std::size_t>(kBurst));
    EXPECT_FALSE(Access::ipcSocket(*core).is_open());
    EXPECT_EQ(Access::ipcUnwatched(*core), socket);
    EXPECT_TRUE(Access::ipcOpen(*core).load());
  }

  void ExpectBurstDeliveredInOrder() {
    const auto calls = Ioctls().Calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(calls[i].bytes, Packet(kShared, 40, 0, std::to_string(i)));
  }

  static bool Closed(int descriptor) { return fcntl(descriptor, F_GETFD) == -1 && errno == EBADF; }

  int socket = -1;
};

TEST_F(BurstTest, IsReadWholeWhileAnswersGoOutAndTheLinkWaitsAgainAfterIt) {
  ExpectFirstTurnReadUnwatched();

  // An answer raised meanwhile needs the socket watched: it may have to wait.
  char* answer = static_cast<char*>(std::malloc(16));
  std::memcpy(answer, Header(16, 0, 41).data(), 16);
  Access::QueueIpc(*core, answer, 16);
  EXPECT_TRUE(Access::ipcSocket(*core).is_open());
  EXPECT_EQ(Access::ipcUnwatched(*core), -1);

  Poll();  // the answer's completion, then the rest of the burst
  ExpectBurstDeliveredInOrder();
  std::string got(64, '\0');
  ASSERT_EQ(recv(peer, got.data(), got.size(), MSG_DONTWAIT), 16);
  EXPECT_EQ(got.substr(0, 16), Header(16, 0, 41));
  EXPECT_TRUE(Access::sendQueue(*core).empty());

  // Nothing waits any more: the link waits for the next packet through the
  // I/O service again, and it arrives.
  EXPECT_TRUE(Access::ipcSocket(*core).is_open());
  const std::string late = Packet(kShared, 42, 0, "late");
  Write(late);
  auto& io = Access::ioService(*core);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (Ioctls().Calls().size() == static_cast<std::size_t>(kBurst) && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(milliseconds(100));
  }
  const auto calls = Ioctls().Calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kBurst) + 1);
  EXPECT_EQ(calls.back().bytes, late);
  EXPECT_EQ(core->Count("ipc"), 0u) << ::testing::PrintToString(core->Formatted());
}

TEST_F(BurstTest, DaemonClosingDuringTheBurstEndsTheLinkAfterItsLastPacket) {
  ClosePeer();
  ExpectFirstTurnReadUnwatched();
  Poll();

  ExpectBurstDeliveredInOrder();
  EXPECT_EQ(core->Count("kestruned ipc pipe disconnected"), 1u);
  EXPECT_EQ(core->Count("close"), 0u) << ::testing::PrintToString(core->Formatted());
  EXPECT_FALSE(Access::ipcOpen(*core).load());
  EXPECT_FALSE(Access::ipcSocket(*core).is_open());
  EXPECT_EQ(Access::ipcUnwatched(*core), -1);
  EXPECT_TRUE(Closed(socket));
  EXPECT_TRUE(Access::supervisorDisconnected(*core).load());
}

TEST_F(BurstTest, CoreDestroyedDuringTheBurstClosesTheSocket) {
  ExpectFirstTurnReadUnwatched();
  Access::loadedPlugins(*core).Clear();
  core.reset();
  EXPECT_TRUE(Closed(socket));
}

}  // namespace
}  // namespace dvrtest::supervisor_link
