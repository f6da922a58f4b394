// IpcEnd: the test's end of the SOCK_SEQPACKET socket pair whose other end a
// staged core adopts as its supervisor link; the test plays the supervising
// daemon through it. Owns its descriptor (close-on-exec). One test thread at
// a time.
#ifndef DVRCORE_TESTS_HARNESS_IPC_END_H
#define DVRCORE_TESTS_HARNESS_IPC_END_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dvrcore_plugin.h"  // IPC_* constants for the packets tests build

namespace dvrtest {

// One packet as received: the four header words and the bytes after them.
struct IpcPacket {
  uint32_t length = 0;
  uint32_t target = 0;
  uint32_t command = 0;
  uint32_t aux = 0;
  std::string payload;  // bytes 16..end of the packet as it arrived
  std::string bytes;    // the whole packet, header included
};

// Packs the 16-byte header (length = 16 + payload size) and the payload.
std::string BuildIpcPacket(uint32_t target, uint32_t command, uint32_t aux, std::string_view payload);

class IpcEnd {
 public:
  explicit IpcEnd(int fd) : fd_(fd) {}
  IpcEnd(const IpcEnd&) = delete;
  IpcEnd& operator=(const IpcEnd&) = delete;
  ~IpcEnd() { Close(); }

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

  // One packet with a correct header. False when the send failed.
  bool Send(uint32_t target, uint32_t command, uint32_t aux, std::string_view payload = {});
  // Exactly these bytes as one packet (malformed headers, split packets).
  bool SendRaw(std::string_view bytes);
  // Command 7: file name, a zero byte, version.
  bool SendIdentity(std::string_view fileName, std::string_view version);
  // Command 8.
  bool SendStop();

  // The next packet, or nothing when timeout passes or the core closed its
  // end (then PeerClosed() is true).
  std::optional<IpcPacket> Receive(std::chrono::milliseconds timeout);
  bool PeerClosed() const { return peerClosed_; }

  void Close();

 private:
  int fd_;
  bool peerClosed_ = false;
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_IPC_END_H
