// The supervisor link's send path: messages that plug-ins raise for the daemon
// wait in sendQueue and are written to the supervisor socket one after the
// other, each unchanged, each freed with free() once its write has ended.
//
// QueueIpc, SendIpc and the write completions run on the I/O service thread
// only, so sendQueue needs no lock: it carries that thread's role
// (dvr::kIoThread). FreeUnsentIpc runs on the main thread after the I/O
// service thread has been joined.
//
// Invariant while the channel is open and no write has failed: the queue is
// non-empty exactly when a write is in progress, and that write is writing
// the front message. A failed write leaves the messages behind it stalled:
// they and any later ones stay queued, unsent, until FreeUnsentIpc.
//
// The queue is bounded: every message is charged against kSendQueueLimit by
// its raiser (ChargeIpc, on the raiser's thread, before it is posted) and
// discharged when the I/O service thread frees it (FreeIpc). A message that
// would exceed the bound, and any message once the link is stalled (it would
// never be written), is refused instead: a daemon that stops reading costs a
// bounded amount of memory, and the raiser learns that its message is lost.
// The first refusal of an episode is logged, and so is its end, when nothing
// is held any more; a stalled link stays stalled, so its episode never ends.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "core/dvrcore.h"

namespace {

// The most that messages for the supervisor may hold at once, posted or
// queued: at the daemon's usual pace the queue holds a few packets, so this
// is room for a pause of seconds, not a backlog.
constexpr std::size_t kSendQueueLimit = 16u << 20;
// What a message costs beyond its bytes (its queue entry and posted handler),
// so that a flood of empty messages is bounded as well.
constexpr std::size_t kSendMessageCharge = 64;

// length comes from a 32-bit count: the sum cannot overflow.
std::size_t Charge(std::size_t length) { return length + kSendMessageCharge; }

}  // namespace

bool dvrcore::ChargeIpc(std::size_t length) {
  const char* reason = "the link is stalled after a failed write";
  if (!sendStalled.load()) {
    const std::size_t charge = Charge(length);
    std::size_t held = sendHeldBytes.load();
    while (charge <= kSendQueueLimit - std::min(held, kSendQueueLimit)) {
      if (sendHeldBytes.compare_exchange_weak(held, held + charge)) {
        sendHeldMessages.fetch_add(1);
        return true;
      }
    }
    reason = "the send queue is full";
  }
  if (sendRefused.fetch_add(1) == 0) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50,
                    "message for the supervisor refused: %s (%zu messages, %zu bytes held)", reason,
                    sendHeldMessages.load(), sendHeldBytes.load());
  }
  return false;
}

void dvrcore::FreeIpc(void* data, std::size_t length) {
  free(data);
  sendHeldMessages.fetch_sub(1);
  const std::size_t charge = Charge(length);
  if (sendHeldBytes.fetch_sub(charge) != charge) return;
  // Nothing held any more: an episode of refusals, if any, is over.
  const uint64_t refused = sendRefused.exchange(0);
  if (refused != 0) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50,
                    "send queue to the supervisor drained: %llu messages were refused",
                    static_cast<unsigned long long>(refused));
  }
}

void dvrcore::QueueIpc(void* data, std::size_t length) {
  dvr::kIoThread.AssertOnRole();
  sendQueue.emplace_back(data, length);
  // A message posted just before the channel closed is appended all the same;
  // SendIpc then starts nothing and the message is freed at shutdown.
  if (sendQueue.size() == 1 && !sendStalled.load()) SendIpc();
}

namespace {

// Writes made at once, without a turn of the I/O service in between, before
// the next one is handed to the I/O service: enough to empty a burst of
// queued messages in one go, few enough that timers and received packets
// are not held up by a long queue.
constexpr int kWritesPerTurn = 64;
constexpr unsigned kWritesPerCall = 16;

}  // namespace

// Writes the front message from `written` on, as socket writes of at most
// IPC_MAX_PACKET bytes (each one packet for the daemon), then the messages
// behind it, and is its own completion handler. The first write of an idle
// link goes through the I/O service, so that whatever it finds (a full
// socket, a failure) is handled after the messages posted with it have been
// queued; once a write has completed, the following ones are made at once
// while the socket takes them, and one that would block waits
// (asynchronously) until the socket is writable again. I/O service thread
// only: it works on the send queue and the socket, which are that thread's.
struct dvrcore::FrontWriter {
  dvrcore* core;
  std::size_t written;

  boost::asio::const_buffer NextChunk() const REQUIRES(dvr::kIoThread) {
    const auto& [data, length] = core->sendQueue.front();
    // A zero-length message is written as one empty packet.
    return boost::asio::buffer(static_cast<const uint8_t*>(data) + written,
                               std::min<std::size_t>(length - written, IPC_MAX_PACKET));
  }

  void Start() REQUIRES(dvr::kIoThread) { core->ipcSocket.async_send(NextChunk(), MSG_NOSIGNAL, std::move(*this)); }

  // The writes made at once go out as sendmmsg calls of up to
  // kWritesPerCall socket writes each: the next chunks in queue order (the
  // rest of the front message, then the messages behind it), each its own
  // packet, never blocking (MSG_DONTWAIT). On this socket type every write
  // is one whole packet, so a call that took k writes took the first k
  // chunks whole. A full socket, or an interrupted call, leaves the next
  // write to the I/O service.
  void Write() REQUIRES(dvr::kIoThread) {
    for (int turn = 0; turn < kWritesPerTurn;) {
      mmsghdr packets[kWritesPerCall] = {};
      iovec chunks[kWritesPerCall];
      unsigned count = 0;
      std::size_t offset = written;
      for (auto message = core->sendQueue.begin(); message != core->sendQueue.end() && count < kWritesPerCall;) {
        const auto& [data, length] = *message;
        const std::size_t size = std::min<std::size_t>(length - offset, IPC_MAX_PACKET);
        chunks[count] = {static_cast<uint8_t*>(data) + offset, size};
        packets[count].msg_hdr.msg_iov = &chunks[count];
        packets[count].msg_hdr.msg_iovlen = 1;
        ++count;
        offset += size;
        if (offset >= length) {  // a zero-length message is one empty packet
          ++message;
          offset = 0;
        }
      }
      const int sent = ::sendmmsg(core->ipcSocket.native_handle(), packets, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        Advance(boost::system::error_code(errno, boost::system::system_category()), 0);
        return;
      }
      for (int i = 0; i < sent; ++i) {
        if (!Advance(boost::system::error_code(), packets[i].msg_len)) return;
      }
      turn += sent;
    }
    core->ipcSocket.async_send(NextChunk(), MSG_NOSIGNAL, std::move(*this));
  }

  // The completion of a write: run by the I/O service thread.
  void operator()(const boost::system::error_code& error, std::size_t bytes) {
    dvr::kIoThread.AssertOnRole();
    if (Advance(error, bytes)) Write();
  }

  // One write has ended. True when there is more to write: the rest of the
  // front message, or the next message.
  bool Advance(const boost::system::error_code& error, std::size_t bytes) REQUIRES(dvr::kIoThread) {
    written += bytes;
    if (!error && bytes != 0 && written < core->sendQueue.front().second) return true;
    // Written completely, failed, or a write that took nothing: the message
    // is done with either way.
    const auto [data, length] = core->sendQueue.front();
    core->sendQueue.pop_front();
    core->FreeIpc(data, length);
    if (error) {
      // No new write after a failure. Messages left behind it are stalled
      // for good (the queue never drains again, so later ones start nothing
      // either); with none left the link is idle and the next message is
      // tried afresh.
      core->sendStalled.store(!core->sendQueue.empty());
      return false;
    }
    written = 0;
    return !core->sendQueue.empty() && core->ipcSocket.is_open();
  }
};

void dvrcore::SendIpc() {
  // The write may have to wait for the socket: it must be watched.
  if (sendQueue.empty() || !WatchIpc()) return;
  FrontWriter{this, 0}.Start();
}

void dvrcore::FreeUnsentIpc() {
  // The I/O service thread has been joined: its members are the caller's now.
  dvr::kIoThread.AssertOnRole();
  // Discharged without FreeIpc's report: no drain is to be announced for
  // messages that never went out.
  for (const auto& [data, length] : sendQueue) {
    free(data);
    sendHeldMessages.fetch_sub(1);
    sendHeldBytes.fetch_sub(Charge(length));
  }
  sendQueue.clear();
}
