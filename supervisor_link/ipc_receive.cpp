// The supervisor link's receive path: reads the supervisor socket as a byte
// stream into the core's fixed receive buffer, finds packets by their length
// field (never by the kernel's packet boundaries), handles the identity and
// stop commands itself and hands every other packet to one plug-in's IOCTL.
//
// Runs on the I/O service thread; only the very first ReadIpc() runs on the
// main thread, before that thread exists. receiveBuffer, receiveFill and
// receiveFlags belong to the I/O service thread alone (its role,
// dvr::kIoThread) and need no lock. No allocation happens per packet: plug-ins
// get a pointer into receiveBuffer that is valid for the duration of their
// IOCTL call; only the identity
// command allocates (its text fields). When a read has been handled, the
// handlers that its plug-ins posted run first; then the packets already
// waiting are read at once (a bounded number of non-blocking reads, each
// offered the free tail of the buffer as the posted read is), so a burst
// costs no turn of the I/O service per packet; the next posted read follows
// when the socket has nothing more.
//
// Every read asks for the packet's real length (MSG_TRUNC): a packet longer
// than the free tail it was offered is cut by the kernel, its rest lost.
// The whole packets before the cut are handled; the incomplete one the cut
// ends in is dropped, never completed from the bytes of later reads.
//
// A burst that fills a whole turn is read on with the socket released from
// the I/O service (ipcUnwatched holds it meanwhile): while the socket is
// registered, every packet the daemon writes also runs the I/O service's
// wake-up on the daemon's side, paid per packet for nothing while this thread
// is reading anyway. The socket is registered again as soon as the link may
// wait for it: when a read finds nothing, and before a write is started.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/entry_records.h"
#include "base/log.h"
#include "core/dvrcore.h"
#include "core/entry_failure.h"

namespace {

uint32_t HeaderWord(const uint8_t* packet, std::size_t offset) {
  uint32_t value;
  std::memcpy(&value, packet + offset, sizeof value);
  return value;
}

// Splits an identity payload at its zero bytes: the first field is the file
// name; the second, if there is one, the version (otherwise the version keeps
// its value). Empty fields count. Never reads past the payload.
void StoreIdentity(const uint8_t* payload, std::size_t size, std::string& fileName, std::string& version) {
  const auto* begin = reinterpret_cast<const char*>(payload);
  const auto* end = begin + size;
  const char* firstZero = static_cast<const char*>(std::memchr(begin, 0, size));
  if (firstZero == nullptr) {
    fileName.assign(begin, end);
    return;
  }
  fileName.assign(begin, firstZero);
  const char* second = firstZero + 1;
  const char* secondZero = static_cast<const char*>(std::memchr(second, 0, end - second));
  version.assign(second, secondZero != nullptr ? secondZero : end);
}

// Delivers one packet (header included) to the first plug-in of `order` whose
// index equals bits 20-31 of the packet's target. No match: dropped silently.
void RoutePacket(const dvr::PluginTable::Order_t& order, uint8_t* packet, uint32_t length) {
  const unsigned index = HeaderWord(packet, offsetof(_IpcPacketHeader, target)) >> 20;
  for (PLUGININFO* plugin : order) {
    if (plugin->index() != index) continue;
    // The first match takes the packet even when it has no IOCTL to call.
    if (plugin->IOCTL == nullptr) return;
    auto call = dvr::NewIoctlCall(IOCTL_IPC_PACKET, packet, length);
    const int32_t result = plugin->IOCTL(&call.in, &call.out);
    if (result != 0 || call.out.error != 0) {
      dvr::LogEntryFailure(0, plugin->fileName.c_str(), "ipc ioctl", result, call.out.error);
    }
    return;
  }
}

}  // namespace

void dvrcore::ReadIpc() {
  // On the main thread only for the very first read, before the I/O service
  // thread exists.
  dvr::kIoThread.AssertOnRole();
  receivePostedAt = Now();
  // One read outstanding at a time, offered exactly the free tail of the buffer.
  // receiveFill is below IPC_MAX_PACKET here: a full buffer always holds a whole
  // packet (or a bad length) and is consumed before the next read.
  // receiveFlags is only where the read leaves the message's out flags: every
  // read Asio offers on a seq-packet socket writes them to storage that must
  // outlive the read, and nothing here looks at them.
  ipcSocket.async_receive(
      boost::asio::buffer(receiveBuffer.data() + receiveFill, receiveBuffer.size() - receiveFill), MSG_TRUNC,
      receiveFlags, [this](const boost::system::error_code& error, std::size_t bytes) { OnIpcRead(error, bytes); });
}

namespace {

// Reads made at once, without a turn of the I/O service in between, before
// the next one is posted: a burst of packets is taken in one go, and timers
// and sends still get their turn behind a flood.
constexpr int kReadsPerTurn = 64;
// A read that completes within this time of being posted did not wait for
// its packet.
constexpr int64_t kBurstCompletionNs = 20000;

}  // namespace

bool dvrcore::ReadIpcNow(boost::system::error_code& error, std::size_t& bytes) {
  const int descriptor = ipcUnwatched != -1 ? ipcUnwatched : ipcSocket.native_handle();
  if (descriptor == -1) return false;
  // A plain recv: it never blocks (MSG_DONTWAIT), and it spares the message
  // header that the I/O service's own reads pass for the out flags, which
  // nothing here reads.
  const ssize_t got = ::recv(descriptor, receiveBuffer.data() + receiveFill, receiveBuffer.size() - receiveFill,
                             MSG_DONTWAIT | MSG_TRUNC);
  if (got >= 0) {
    error.clear();
    bytes = static_cast<std::size_t>(got);
    return true;
  }
  // Nothing waiting, or interrupted: the posted read takes over.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  error.assign(errno, boost::system::system_category());
  bytes = 0;
  return true;
}

void dvrcore::OnIpcRead(const boost::system::error_code& error, std::size_t bytes) {
  dvr::kIoThread.AssertOnRole();
  // A read that completed at once found its packet waiting: more are likely
  // to follow it (a burst), and are then worth reading at once. One that
  // waited for its packet is likely alone; trying for another would only
  // find the socket empty, which the next posted read finds out as well.
  const bool burst = Now() - receivePostedAt < kBurstCompletionNs;
  if (!HandleIpcRead(error, bytes)) return;
  // What the plug-ins posted while handling the packets (answers for the
  // supervisor above all) runs before the reading goes on.
  boost::asio::post(ioService, [this, burst] { ContinueIpcRead(burst); });
}

void dvrcore::ContinueIpcRead(bool burst) {
  dvr::kIoThread.AssertOnRole();
  boost::system::error_code error;
  std::size_t bytes = 0;
  int reads = 0;
  for (; burst && reads < kReadsPerTurn && ReadIpcNow(error, bytes); ++reads) {
    if (!HandleIpcRead(error, bytes)) return;
  }
  if (reads == kReadsPerTurn) {
    // Packets were waiting for a whole turn: a long burst, read on unwatched.
    // The next turn comes behind what the plug-ins have posted meanwhile.
    UnwatchIpc();
    boost::asio::post(ioService, [this] { ContinueIpcRead(true); });
    return;
  }
  if (WatchIpc()) ReadIpc();
}

bool dvrcore::WatchIpc() {
  if (ipcUnwatched == -1) return ipcSocket.is_open();
  boost::system::error_code error;
  ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), ipcUnwatched, error);
  if (error) {
    // The I/O service cannot take the socket back, so the link could never
    // wait for it again: it ends as a failed socket does.
    HandleIpcRead(error, 0);
    return false;
  }
  ipcUnwatched = -1;
  return true;
}

void dvrcore::UnwatchIpc() {
  // While the send queue holds a message a write is in progress, and it may be
  // waiting for the socket through the I/O service.
  if (!ipcSocket.is_open() || !sendQueue.empty()) return;
  boost::system::error_code error;
  const int descriptor = ipcSocket.release(error);
  if (!error) ipcUnwatched = descriptor;
}

bool dvrcore::HandleIpcRead(const boost::system::error_code& error, std::size_t bytes) {
  if (error || bytes == 0) {
    // The daemon has closed its end or the socket failed. The pause announced
    // here is taken by the stop sequence, not on this thread.
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "kestruned ipc pipe disconnected");
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100,
                    "sleeping for one minute to allow active watchdogs to expire...");
    RequestStop(true);
    // Raisers stop posting messages from here on; one posted just before is
    // queued by QueueIpc and freed unsent at shutdown.
    ipcOpen.store(false);
    // close() deregisters the descriptor and clears the socket's state even
    // when the close call itself fails, so the channel is absent either way.
    // Such a failure changes nothing for the stop; it is worth a warning, not
    // a critical line.
    boost::system::error_code closeError;
    if (ipcUnwatched != -1) {
      if (::close(ipcUnwatched) != 0) closeError.assign(errno, boost::system::system_category());
      ipcUnwatched = -1;
    } else {
      ipcSocket.close(closeError);
    }
    if (closeError) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "failed to close ipc pipe: %s",
                      closeError.message().c_str());
    }
    return false;
  }

  // bytes is the packet's real length: beyond the free tail, the read was cut.
  const std::size_t offered = receiveBuffer.size() - receiveFill;
  const std::size_t lost = bytes > offered ? bytes - offered : 0;
  receiveFill += bytes - lost;
  while (receiveFill >= IPC_HEADER_SIZE) {
    uint8_t* packet = receiveBuffer.data();
    const uint32_t length = HeaderWord(packet, offsetof(_IpcPacketHeader, length));
    if (length < IPC_HEADER_SIZE || length > IPC_MAX_PACKET) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "bad ipc packet length");
      receiveFill = 0;
      break;
    }
    if (receiveFill < length) break;  // the rest comes with later reads

    const uint32_t command = HeaderWord(packet, offsetof(_IpcPacketHeader, command));
    if (command == IPC_COMMAND_STOP) {
      RequestStop(false);
    } else if (command == IPC_COMMAND_IDENTITY && length > IPC_HEADER_SIZE) {
      {
        dvr::MutexLock lock(queueMutex);
        StoreIdentity(packet + IPC_HEADER_SIZE, length - IPC_HEADER_SIZE, supervisorFileName, supervisorVersion);
        identityReceived = true;
      }
      queueCondition.NotifyOne();
    } else {
      // Routing reads one whole published order (a snapshot taken per packet,
      // a reference-count increment, no allocation). The close pass reorders
      // the table while this thread still runs, but it publishes the new order
      // whole, so a packet is routed by either the old or the new order, never
      // by one half done. The records never move and stay valid until the
      // unload pass, which runs after this thread has been joined.
      RoutePacket(*loadedPlugins.Get(), packet, length);
    }

    receiveFill -= length;
    std::memmove(packet, packet + length, receiveFill);
  }
  if (lost != 0) {
    // What is held now is the start of the packet the cut went through.
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50,
                    "ipc read cut short: %zu bytes lost, %llu bytes of an incomplete packet dropped", lost,
                    static_cast<unsigned long long>(receiveFill));
    receiveFill = 0;
  }
  return true;
}
