/*
 * Builds a core around one end of a socket pair, runs its I/O service on a separate thread and
 * records what the fake IOCTLs receive. SetUp must come first, then plug-ins, then the thread,
 * because the plug-in table is filled without a lock here. While the thread runs, core state is
 * read through handlers posted to it; TearDown joins it before releasing what the core still
 * holds.
 */
#include "link_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/supervisor_link/free_recorder.h"
#include "tests/support/fake_plugin.h"

namespace dvrtest::supervisor_link {

void IoctlLog::Record(const IoctlCall& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  changed_.notify_all();
}

std::vector<IoctlCall> IoctlLog::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool IoctlLog::WaitForCalls(std::size_t count, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

void IoctlLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

IoctlLog& Ioctls() {
  static IoctlLog* log = new IoctlLog;  // outlives every fixture
  return *log;
}

int32_t AnswerIoctl(int tag, _IoctlParmsIn* in, _IoctlParmsOut* out) {
  IoctlCall call;
  call.plugin = tag;
  call.in = *in;
  call.out = *out;
  call.bytes.assign(static_cast<const char*>(in->data.pointer), in->data.length);
  Ioctls().Record(call);
  _IpcPacketHeader header;
  std::memcpy(&header, in->data.pointer, sizeof header);
  out->error = header.aux & 0xFFFFu;
  // The cast to 16 bits restores the sign: aux 0xFFFF0005 gives result -1 and error 5.
  return static_cast<int16_t>(header.aux >> 16);
}

std::string Header(uint32_t length, uint32_t target, uint32_t command, uint32_t aux) {
  const _IpcPacketHeader header{length, target, command, aux};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string Packet(uint32_t target, uint32_t command, uint32_t aux, std::string_view payload) {
  return Header(static_cast<uint32_t>(IPC_HEADER_SIZE + payload.size()), target, command, aux).append(payload);
}

void LinkFixture::SetUp() {
  dvrtest::supervisor_link::Reset();
  Ioctls().Clear();
  core = std::make_unique<dvrtest::RecordingCore>();
  Access::sourceNames(*core).Set(CORE_SOURCE_ID, "core");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  peer = pair[1];
  // The core's socket owns pair[0] from here on; the fixture closes only the peer end.
  Access::ipcSocket(*core).assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), pair[0]);
  Access::ipcOpen(*core).store(true);
  ioEndedFuture_ = ioEnded_.get_future();
}

// Safe to call twice, as a joined thread is no longer joinable. stop() makes run() return even
// with handlers still queued, and those stay unrun in the service.
void LinkFixture::StopIoThread() {
  if (!ioThread_.joinable()) return;
  keepAlive_.reset();
  Access::ioService(*core).stop();
  ioThread_.join();
}

void LinkFixture::TearDown() {
  if (core) {  // a test may have destroyed it already
    StopIoThread();
    Access::FreeUnsentIpc(*core);
    // Log records queued for a broadcast loop that never runs here.
    Access::DiscardQueuedEvents(*core);
    Access::loadedPlugins(*core).Clear();
    core.reset();
  }
  if (peer >= 0) close(peer);
}

void LinkFixture::AddPlugin(uint64_t id, const std::string& fileName, int tag) {
  auto plugin = dvrtest::FakePlugin(id, fileName);
  switch (tag) {
    case 1:
      plugin->IOCTL = FakeIoctl<1>;
      break;
    case 2:
      plugin->IOCTL = FakeIoctl<2>;
      break;
    case 3:
      plugin->IOCTL = FakeIoctl<3>;
      break;
    default:
      break;
  }
  Access::sourceNames(*core).Set(id, fileName);
  dvrtest::Install(*core, std::move(plugin));
}

// Call once per fixture: a second run would set the same promise again and throw on the thread.
// The guard and first read precede the thread, since run() returns at once when it has no work.
void LinkFixture::StartIoThread(bool startReading, bool keepAlive) {
  auto& io = Access::ioService(*core);
  if (keepAlive) keepAlive_ = std::make_unique<decltype(keepAlive_)::element_type>(io.get_executor());
  if (startReading) Access::ReadIpc(*core);
  ioThread_ = std::thread([this, &io] {
    io.run();
    ioEnded_.set_value();
  });
}

bool LinkFixture::WaitForIoThreadEnd(milliseconds timeout) {
  return ioEndedFuture_.wait_for(timeout) == std::future_status::ready;
}

// Polls through the I/O thread, so the fill is never read in the middle of a handler. That thread
// must be running, or OnIoThread aborts.
bool LinkFixture::WaitForFill(uint64_t fill) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (OnIoThread([this] { return Access::receiveFill(*core); }) == fill) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

void LinkFixture::Write(std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed core end into a failed assertion instead of a SIGPIPE that kills
  // the test process.
  ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
      << std::strerror(errno);
}

void LinkFixture::ClosePeer() {
  close(peer);
  // Keeps TearDown from closing a descriptor number that may have been reused.
  peer = -1;
}

}  // namespace dvrtest::supervisor_link
