/*
 * Builds the temporary installation the end-to-end rows run in, starts processes on one end of a
 * socket pair, and makes and moves the packets exchanged with them. LinkedProcess forks and execs
 * a program; ForkedPeer forks and calls a function in the copy. Both leave the parent holding
 * pair[0] and reap through one helper that resets the pid, so waiting and then destroying reaps
 * the child once. A plug-in pipe must be opened before the process that inherits it starts.
 */
#include "bench/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "dvrcore_plugin.h"

namespace fs = std::filesystem;

namespace dvrbench {

Stage::Stage() {
  std::string pattern = (fs::temp_directory_path() / "dvrcore-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so root_ is taken from pattern only after the
  // call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(Plugins());
  fs::create_directories(ProtectedPlugins());
  fs::create_directories(Work());
  fs::copy_file(DVRCORE_BENCH_CORE, Core());
}

Stage::~Stage() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path Stage::Add(const fs::path& file, const fs::path& directory, const std::string& name) const {
  const fs::path copy = directory / name;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  return copy;
}

namespace {

constexpr int kReceiveLimitSeconds = 30;

// pair[0] is the bench's end: its receives give up after kReceiveLimitSeconds,
// so that a lost packet fails a row instead of hanging the bench.
void SocketPair(int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  }
  const timeval limit{kReceiveLimitSeconds, 0};
  setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Resets pid to -1 after the wait, so a second call returns -1 at once and no later kill can hit a
// reused pid. A child ended by a signal also gives -1.
int Reap(pid_t& pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

LinkedProcess::LinkedProcess(const fs::path& executable, const fs::path& workDir, const cpu_set_t* cpus) {
  int pair[2];
  SocketPair(pair);
  // Everything the child needs is prepared before fork: after it, only calls
  // that are safe in the child of a threaded process.
  const std::string program = executable.string();
  const std::string directory = workDir.string();
  const std::string argument = std::to_string(pair[1]);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (cpus != nullptr) sched_setaffinity(0, sizeof *cpus, cpus);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    fcntl(pair[1], F_SETFD, 0);  // the child's end survives exec
    if (chdir(directory.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // If the parent kept this end open, a receive on link_ would not see the child's exit as the end
  // of the link.
  close(pair[1]);
  link_ = pair[0];
}

LinkedProcess::~LinkedProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
  if (link_ >= 0) close(link_);
}

int LinkedProcess::Wait() { return Reap(pid_); }

ForkedPeer::ForkedPeer(void (*body)(int link), const cpu_set_t* cpus) {
  int pair[2];
  SocketPair(pair);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (cpus != nullptr) sched_setaffinity(0, sizeof *cpus, cpus);
    close(pair[0]);
    body(pair[1]);
    // _exit runs no atexit handlers and flushes no stdio buffers copied from the parent.
    _exit(0);
  }
  close(pair[1]);
  link_ = pair[0];
}

ForkedPeer::~ForkedPeer() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  Finish();
}

int ForkedPeer::Finish() {
  // Closed before the wait, so that a body that reads until its link ends can return and be
  // reaped.
  if (link_ >= 0) close(link_);
  link_ = -1;
  return Reap(pid_);
}

std::vector<uint8_t> Packet(uint32_t target, uint32_t command, uint32_t aux, std::size_t payloadBytes, uint8_t fill) {
  std::vector<uint8_t> packet(IPC_HEADER_SIZE + payloadBytes, fill);
  const _IpcPacketHeader header{static_cast<uint32_t>(packet.size()), target, command, aux};
  std::memcpy(packet.data(), &header, sizeof header);
  return packet;
}

std::vector<uint8_t> IdentityPacket() {
  // The literal is split because, joined, \01 would be read as one octal escape. The payload is 13
  // + 1 + 3 = 17 bytes, without the final terminator.
  static const char kIdentity[] =
      "dvrcore-bench\0"
      "1.0";
  std::vector<uint8_t> packet = Packet(0, IPC_COMMAND_IDENTITY, 0, sizeof kIdentity - 1);
  std::memcpy(packet.data() + IPC_HEADER_SIZE, kIdentity, sizeof kIdentity - 1);
  return packet;
}

std::vector<uint8_t> StopPacket() { return Packet(0, IPC_COMMAND_STOP, 0, 0); }

bool SendPacket(int link, const void* data, std::size_t length) {
  for (;;) {
    // With MSG_NOSIGNAL a peer that has gone makes send fail, and this return false, instead of
    // raising SIGPIPE.
    const ssize_t sent = send(link, data, length, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(length)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

long ReceivePacket(int link, std::vector<uint8_t>& buffer) {
  for (;;) {
    // A packet longer than buffer.size() is cut to that length and its rest dropped; the buffer is
    // not resized to the packet.
    const ssize_t got = recv(link, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool OpenPluginPipe(const char* variable, int ends[2]) {
  if (pipe(ends) != 0) return false;
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  setenv(variable, std::to_string(ends[1]).c_str(), 1);
  return true;
}

long CoreCount() { return sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace dvrbench
