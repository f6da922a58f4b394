// The supervisor link's send path: messages that plug-ins raise for the daemon
// wait in sendQueue and are written to the supervisor socket one after the
// other, each unchanged, each freed with free() once its write has ended.
//
// QueueIpc, SendIpc and the write completions run on the I/O service thread
// only, so sendQueue and sendStalled need no lock. FreeUnsentIpc runs on the
// main thread after the I/O service thread has been joined.
//
// Invariant while the channel is open and no write has failed: the queue is
// non-empty exactly when a write is in progress, and that write is writing
// the front message. A failed write leaves the messages behind it stalled:
// they and any later ones stay queued, unsent, until FreeUnsentIpc.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>

#include "core/dvrcore.h"

void dvrcore::QueueIpc(void* data, std::size_t length) {
  sendQueue.emplace_back(data, length);
  // A message posted just before the channel closed is appended all the same;
  // SendIpc then starts nothing and the message is freed at shutdown.
  if (sendQueue.size() == 1 && !sendStalled) SendIpc();
}

void dvrcore::SendIpc() {
  if (sendQueue.empty() || !ipcSocket.is_open()) return;

  // Writes the front message from `written` on, as socket writes of at most
  // IPC_MAX_PACKET bytes (each one packet for the daemon), and is its own
  // completion handler. A write that finds the socket full waits for it to be
  // writable again (the socket is non-blocking under the I/O service).
  struct FrontWriter {
    dvrcore* core;
    std::size_t written;

    void Write() {
      const auto& [data, length] = core->sendQueue.front();
      const std::size_t chunk = std::min<std::size_t>(length - written, IPC_MAX_PACKET);
      // A zero-length message is written as one empty packet.
      core->ipcSocket.async_send(boost::asio::buffer(static_cast<const uint8_t*>(data) + written, chunk),
                                 MSG_NOSIGNAL, std::move(*this));
    }

    void operator()(const boost::system::error_code& error, std::size_t bytes) {
      written += bytes;
      if (!error && bytes != 0 && written < core->sendQueue.front().second) {
        Write();
        return;
      }
      // Written completely, failed, or a write that took nothing: the message
      // is done with either way.
      free(core->sendQueue.front().first);
      core->sendQueue.pop_front();
      if (error) {
        // No new write after a failure. Messages left behind it are stalled
        // for good (the queue never drains again, so later ones start nothing
        // either); with none left the link is idle and the next message is
        // tried afresh.
        core->sendStalled = !core->sendQueue.empty();
        return;
      }
      core->SendIpc();
    }
  };
  FrontWriter{this, 0}.Write();
}

void dvrcore::FreeUnsentIpc() {
  for (const auto& message : sendQueue) free(message.first);
  sendQueue.clear();
}
