/*
 * Builds, sends and receives supervisor packets on one descriptor, where one send() is one packet
 * and one recv() takes one. The sending helpers all end in SendRaw(), the single place that writes
 * to the socket. Receive() remembers the peer's end of file in peerClosed_ and from then on
 * returns nothing without waiting.
 */
#include "tests/harness/ipc_end.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace dvrtest {

std::string BuildIpcPacket(uint32_t target, uint32_t command, uint32_t aux, std::string_view payload) {
  // The length counts the header too: a 5-byte payload gives 16 + 5 = 21.
  _IpcPacketHeader header{static_cast<uint32_t>(IPC_HEADER_SIZE + payload.size()), target, command, aux};
  std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
  packet.append(payload);
  return packet;
}

bool IpcEnd::Send(uint32_t target, uint32_t command, uint32_t aux, std::string_view payload) {
  return SendRaw(BuildIpcPacket(target, command, aux, payload));
}

bool IpcEnd::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and end the test program
    // instead of returning false.
    sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

bool IpcEnd::SendIdentity(std::string_view fileName, std::string_view version) {
  std::string payload(fileName);
  payload.push_back('\0');
  payload.append(version);
  return Send(0, IPC_COMMAND_IDENTITY, 0, payload);
}

bool IpcEnd::SendStop() { return Send(0, IPC_COMMAND_STOP, 0); }

std::optional<IpcPacket> IpcEnd::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || peerClosed_) return std::nullopt;
  pollfd waiting{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;

  // Room for more than the largest valid packet, so an oversized one shows.
  std::vector<char> buffer(2 * IPC_MAX_PACKET);
  ssize_t received;
  do {
    received = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received == 0) {
    peerClosed_ = true;
    return std::nullopt;
  }
  if (received < 0) return std::nullopt;

  IpcPacket packet;
  packet.bytes.assign(buffer.data(), static_cast<std::size_t>(received));
  // A packet shorter than the header is still returned, with bytes filled in and the four words
  // left at 0, so a test can tell it from a timeout.
  if (packet.bytes.size() >= IPC_HEADER_SIZE) {
    _IpcPacketHeader header;
    std::memcpy(&header, packet.bytes.data(), sizeof header);
    packet.length = header.length;
    packet.target = header.target;
    packet.command = header.command;
    packet.aux = header.aux;
    packet.payload = packet.bytes.substr(IPC_HEADER_SIZE);
  }
  return packet;
}

void IpcEnd::Close() {
  if (fd_ >= 0) close(fd_);
  // The -1 keeps the destructor from closing the descriptor number a second time, when it may
  // belong to another file.
  fd_ = -1;
}

}  // namespace dvrtest
