// The send path in process: messages handed to QueueIpc on the core's I/O
// service thread, read back on the daemon's end of a real socket pair, and
// their buffers watched as the core frees them.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "tests/supervisor_link/free_recorder.h"
#include "tests/supervisor_link/link_fixture.h"

namespace dvrtest::supervisor_link {
namespace {

struct Message {
  void* data;
  std::size_t length;
};

class SendTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    StartIoThread(/*startReading=*/false, /*keepAlive=*/true);
  }

  // A watched buffer of length bytes (byte i is fill + i).
  static Message NewMessage(std::size_t length, unsigned char fill) {
    auto* data = static_cast<unsigned char*>(dvrtest::supervisor_link::WatchedBuffer(length, 0));
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(fill + i);
    return {data, length};
  }
  static std::string Bytes(const Message& m) { return std::string(static_cast<const char*>(m.data), m.length); }

  // The messages are handed over back to back, as posted raisers would.
  void Queue(std::vector<Message> messages) {
    OnIoThread([this, messages] {
      for (const auto& m : messages) Access::QueueIpc(*core, m.data, m.length);
      return 0;
    });
  }

  // The next packet on the daemon's end (empty for an empty packet), or
  // nothing when none comes in time.
  std::optional<std::string> Receive() {
    pollfd waiting{peer, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(kLimit.count())) != 1) return std::nullopt;
    std::string buffer(2 * IPC_MAX_PACKET, '\0');
    const ssize_t got = recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

  std::size_t Queued() {
    return OnIoThread([this] { return Access::sendQueue(*core).size(); });
  }

  // Raises a message through the event entry, as a plug-in does; its result.
  static int32_t Raise(const Message& m) {
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.length = static_cast<int32_t>(m.length);
    in.data = m.data;
    in.source = 0x10000;
    in.eventClass = EVENT_TO_SUPERVISOR;
    _EventParmsOut out{sizeof out, 1, -9};
    EXPECT_EQ(PluginEventCallback(&in, &out), 0);
    return out.result;
  }
};

TEST_F(SendTest, MessagesAreWrittenInOrderAndEachFreedAfterItsWrite) {
  const std::vector<Message> messages = {NewMessage(40, 1), NewMessage(1000, 2), NewMessage(16, 3)};
  std::vector<std::string> expected;  // taken before the core owns the buffers
  for (const auto& m : messages) expected.push_back(Bytes(m));
  Queue(messages);
  for (const auto& bytes : expected) EXPECT_EQ(Receive(), bytes);
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(3, kLimit));
  EXPECT_EQ(dvrtest::supervisor_link::Freed(),
            (std::vector<void*>{messages[0].data, messages[1].data, messages[2].data}));
  EXPECT_EQ(Queued(), 0u);
}

class LongMessageTest : public SendTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongMessageTest, GoesOutAsAFullPacketAndTheRest) {
  const std::size_t rest = GetParam();
  const Message m = NewMessage(IPC_MAX_PACKET + rest, 7);
  const std::string bytes = Bytes(m);  // before the core owns and frees it
  Queue({m});
  EXPECT_EQ(Receive(), bytes.substr(0, IPC_MAX_PACKET));
  EXPECT_EQ(Receive(), bytes.substr(IPC_MAX_PACKET));
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(1, kLimit));
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), std::vector<void*>{m.data});
}

INSTANTIATE_TEST_SUITE_P(Rests, LongMessageTest, ::testing::Values(1u, 4000u, 65536u));

TEST_F(SendTest, ZeroLengthMessageIsOneEmptyPacket) {
  const Message empty = NewMessage(0, 0);
  const Message after = NewMessage(20, 9);
  const std::string afterBytes = Bytes(after);
  Queue({empty, after});
  EXPECT_EQ(Receive(), std::string());
  EXPECT_EQ(Receive(), afterBytes);  // the link is still open: it was a packet, not the end
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(2, kLimit));
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), (std::vector<void*>{empty.data, after.data}));
}

TEST_F(SendTest, FullSocketMakesTheWriteWaitWithoutHoldingUpTheIoThread) {
  // A send buffer with room for about two full packets; the daemon reads nothing yet.
  const int sendBuffer = IPC_MAX_PACKET + 4096;
  ASSERT_EQ(setsockopt(Access::ipcSocket(*core).native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
            0);
  std::vector<Message> messages;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    messages.push_back(NewMessage(IPC_MAX_PACKET, static_cast<unsigned char>(i)));
    expected.push_back(Bytes(messages.back()));
  }
  Queue(messages);
  // The I/O thread still runs other handlers while the rest waits for room.
  EXPECT_GT(Queued(), 1u);

  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Receive(), expected[i]) << "message " << i;
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(messages.size(), kLimit));
  std::vector<void*> inOrder;
  for (const auto& m : messages) inOrder.push_back(m.data);
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), inOrder);
  EXPECT_EQ(Queued(), 0u);
}

// A daemon that stops reading: the queue fills up to its bound, then every
// message is refused (result 1, freed at once) and the episode is logged
// once; once the daemon has read everything, the end of the episode is
// logged and messages are taken again.
TEST_F(SendTest, QueueIsBoundedWhileTheDaemonDoesNotRead) {
  constexpr std::size_t kSize = IPC_MAX_PACKET;
  constexpr int kAtMost = 2000;  // 125 MiB: far beyond any sane bound
  std::vector<Message> accepted;
  std::optional<Message> refused;
  for (int i = 0; i < kAtMost && !refused; ++i) {
    const Message m = NewMessage(kSize, static_cast<unsigned char>(i));
    if (Raise(m) == EVENT_RESULT_OK) {
      accepted.push_back(m);
    } else {
      refused = m;
    }
  }
  ASSERT_TRUE(refused) << accepted.size() << " messages of 64 KiB queued without a refusal";
  EXPECT_GT(accepted.size(), 1u);
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(1, kLimit));
  EXPECT_EQ(dvrtest::supervisor_link::Freed().back(), refused->data);  // at once: nothing else could be written
  EXPECT_EQ(Raise(NewMessage(kSize, 0)), EVENT_RESULT_REFUSED);
  EXPECT_EQ(Raise(NewMessage(kSize, 0)), EVENT_RESULT_REFUSED);
  EXPECT_EQ(core->Count("message for the supervisor refused: the send queue is full"), 1u);
  EXPECT_EQ(core->Count("drained"), 0u);

  // The daemon reads again: every accepted message arrives, in order, whole.
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const std::optional<std::string> got = Receive();
    ASSERT_TRUE(got) << "message " << i;
    ASSERT_EQ(got->size(), kSize) << "message " << i;
    EXPECT_EQ(static_cast<unsigned char>((*got)[0]), static_cast<unsigned char>(i)) << "message " << i;
  }
  EXPECT_TRUE(core->WaitForCount("send queue to the supervisor drained: 3 messages were refused", 1));
  EXPECT_EQ(OnIoThread([this] { return Access::sendHeldBytes(*core).load(); }), 0u);

  const Message after = NewMessage(40, 9);
  const std::string afterBytes = Bytes(after);
  EXPECT_EQ(Raise(after), EVENT_RESULT_OK);
  EXPECT_EQ(Receive(), afterBytes);
  EXPECT_EQ(core->Count("message for the supervisor refused"), 1u);
}

TEST_F(SendTest, FailedWriteWithNothingBehindItLeavesTheLinkIdle) {
  ClosePeer();  // every write now fails
  const Message first = NewMessage(30, 1);
  Queue({first});
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(1, kLimit));
  EXPECT_FALSE(OnIoThread([this] { return Access::sendStalled(*core).load(); }));
  // Idle, not stalled: the next message starts a write of its own (which fails too).
  const Message second = NewMessage(30, 2);
  Queue({second});
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(2, kLimit));
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), (std::vector<void*>{first.data, second.data}));
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(SendTest, AfterAFailedWriteTheRestStaysQueuedUntilFreedUnsent) {
  ClosePeer();  // every write now fails
  const std::vector<Message> messages = {NewMessage(30, 1), NewMessage(30, 2), NewMessage(30, 3), NewMessage(30, 4)};
  Queue(messages);
  ASSERT_TRUE(dvrtest::supervisor_link::WaitForFreed(1, kLimit));
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), std::vector<void*>{messages[0].data});
  EXPECT_TRUE(OnIoThread([this] { return Access::sendStalled(*core).load(); }));
  EXPECT_EQ(Queued(), 3u);

  // A later message is appended behind them and starts nothing.
  const Message later = NewMessage(30, 5);
  Queue({later});
  EXPECT_EQ(Queued(), 4u);
  EXPECT_EQ(dvrtest::supervisor_link::Freed().size(), 1u);

  // One raised now would never be written: refused and freed at once, and
  // the stall is reported once, however many are refused.
  const Message refused = NewMessage(30, 6);
  const Message refusedToo = NewMessage(30, 7);
  EXPECT_EQ(Raise(refused), EVENT_RESULT_REFUSED);
  EXPECT_EQ(Raise(refusedToo), EVENT_RESULT_REFUSED);
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), (std::vector<void*>{messages[0].data, refused.data, refusedToo.data}));
  EXPECT_EQ(core->Count("message for the supervisor refused: the link is stalled after a failed write"), 1u);
  EXPECT_EQ(Queued(), 4u);

  // Shutdown: the I/O service has stopped, the unsent buffers go in queue order.
  StopIoThread();
  Access::FreeUnsentIpc(*core);
  EXPECT_EQ(dvrtest::supervisor_link::Freed(),
            (std::vector<void*>{messages[0].data, refused.data, refusedToo.data, messages[1].data, messages[2].data,
                                messages[3].data, later.data}));
  EXPECT_TRUE(Access::sendQueue(*core).empty());
}

TEST_F(SendTest, MessagePostedBeforeTheChannelClosedIsKeptForShutdown) {
  OnIoThread([this] {
    Access::ipcOpen(*core).store(false);
    Access::ipcSocket(*core).close();
    return 0;
  });
  const Message m = NewMessage(30, 1);
  Queue({m});
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(dvrtest::supervisor_link::Freed().empty());

  StopIoThread();
  Access::FreeUnsentIpc(*core);
  EXPECT_EQ(dvrtest::supervisor_link::Freed(), std::vector<void*>{m.data});
  EXPECT_TRUE(Access::sendQueue(*core).empty());
}

// A message raised through the event entry is owned by the handler posted to
// the I/O service until that handler runs. One that never runs, because the
// I/O service stopped first, frees its buffer when the core object goes away.
TEST_F(SendTest, MessageWhoseHandlerNeverRunsIsFreedWithTheCore) {
  // Still queued behind the handler that stops the I/O service.
  const Message queued = NewMessage(24, 1);
  EXPECT_EQ(OnIoThread([&] {
              const int32_t result = Raise(queued);
              Access::ioService(*core).stop();
              return result;
            }),
            0);
  StopIoThread();
  // Raised after the I/O service thread has ended (as by a plug-in thread
  // during the unload pass).
  const Message late = NewMessage(24, 2);
  EXPECT_EQ(Raise(late), 0);

  Access::FreeUnsentIpc(*core);
  EXPECT_TRUE(dvrtest::supervisor_link::Freed().empty());
  core.reset();
  auto freed = dvrtest::supervisor_link::Freed();
  std::sort(freed.begin(), freed.end());
  std::vector<void*> expected{queued.data, late.data};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(freed, expected);
}

}  // namespace
}  // namespace dvrtest::supervisor_link
