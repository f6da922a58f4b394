// dvrcore-supervisor: a stand-in for the supervising daemon, for trying the
// core by hand and for end-to-end tests. Plain POSIX; shares no code with the
// core. One thread: a poll loop over the supervisor's end of the socket pair,
// standard input and a self-pipe that the stop signals and SIGCHLD write to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core_process.h"
#include "options.h"
#include "packet.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitSoftware = 70;
constexpr int kExitCannotRun = 127;

int g_signalPipe = -1;  // write end; written by the signal handlers only

// Bytes written to the signal pipe.
constexpr char kStopByte = 's';
constexpr char kChildByte = 'c';

void OnStopSignal(int) {
  const int saved = errno;
  ssize_t ignored = write(g_signalPipe, &kStopByte, 1);
  (void)ignored;
  errno = saved;
}

void OnChildSignal(int) {
  const int saved = errno;
  ssize_t ignored = write(g_signalPipe, &kChildByte, 1);
  (void)ignored;
  errno = saved;
}

bool InstallSignals(int& readEnd, std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  readEnd = fds[0];
  g_signalPipe = fds[1];
  // Restarted calls: a signal must not fail a send or a read; poll() still
  // returns early and the loop looks at the pipe.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnChildSignal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

void Send(int link, const std::vector<uint8_t>& packet) {
  if (send(link, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    std::fprintf(stderr, "dvrcore-supervisor: send failed: %s\n", std::strerror(errno));
  }
}

void SendStop(int link) {
  std::printf("sending stop\n");
  Send(link, dvrtools::supervisor::BuildPacket(0, dvrtools::supervisor::kCommandStop, 0, ""));
}

void SendOrder(int link, const dvrtools::supervisor::SendOrder& order) {
  Send(link, dvrtools::supervisor::BuildPacket(dvrtools::supervisor::TargetForIndex(order.index), order.command, 0,
                                               order.payload));
}

// One line of standard input (see the help text for the format).
void HandleLine(int link, const std::string& line) {
  if (line.empty() || line[0] == '#') return;
  if (line == "stop") {
    SendStop(link);
    return;
  }
  std::string error;
  const auto order = dvrtools::supervisor::ParseSendOrder(line, error);
  if (!order) {
    std::fprintf(stderr, "dvrcore-supervisor: ignored input line: %s\n", error.c_str());
    return;
  }
  SendOrder(link, *order);
}

// Prints one packet that has arrived; false at the end of the link.
bool ReceiveOne(int link, std::vector<uint8_t>& buffer, bool hungUp) {
  const ssize_t got = recv(link, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got > 0) {
    std::printf("%s\n", dvrtools::supervisor::DescribePacket(buffer.data(), static_cast<std::size_t>(got)).c_str());
    return true;
  }
  if (got == 0 && !hungUp) {
    // An empty packet; the end of the link reads the same but comes with a hang-up.
    std::printf("empty packet\n");
    return true;
  }
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

// Prints the packets already waiting, without waiting for more.
void DrainPackets(int link, std::vector<uint8_t>& buffer) {
  for (;;) {
    const ssize_t got = recv(link, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) return;
    std::printf("%s\n", dvrtools::supervisor::DescribePacket(buffer.data(), static_cast<std::size_t>(got)).c_str());
  }
}

// Runs until the core has ended (its status is stored in `status`) or its
// end of the link is gone (then `status` stays empty). The core's end of the
// link may outlive the core in a process that inherited it, so the core
// process itself is watched too (SIGCHLD).
void RunLoop(int link, int signals, pid_t core, std::optional<int>& status) {
  std::vector<uint8_t> buffer(dvrtools::supervisor::kMaxPacket);
  std::string input;
  bool inputOpen = true;
  for (;;) {
    pollfd fds[3] = {{link, POLLIN, 0}, {signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, inputOpen ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "dvrcore-supervisor: poll: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) {
      bool stop = false;
      char drain[16];
      for (ssize_t got; (got = read(signals, drain, sizeof drain)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) stop = stop || drain[i] == kStopByte;
      }
      if (stop) SendStop(link);
      int waitStatus = 0;
      if (waitpid(core, &waitStatus, WNOHANG) == core) {
        status = waitStatus;
        DrainPackets(link, buffer);  // what the core sent before it ended
        return;
      }
    }
    if (fds[0].revents != 0 && !ReceiveOne(link, buffer, (fds[0].revents & POLLHUP) != 0)) return;
    if (inputOpen && fds[2].revents != 0) {
      char chunk[4096];
      const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) inputOpen = false;
        continue;
      }
      input.append(chunk, static_cast<std::size_t>(got));
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        HandleLine(link, line);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string programPath = argc > 0 ? argv[0] : "dvrcore-supervisor";
  const std::string programName = programPath.substr(programPath.find_last_of('/') + 1);

  std::string error;
  const auto options = dvrtools::supervisor::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", programName.c_str(), error.c_str(), programName.c_str());
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(dvrtools::supervisor::HelpText(programName).c_str(), stdout);
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fprintf(stderr, "%s: socketpair: %s\n", programName.c_str(), std::strerror(errno));
    return kExitSoftware;
  }
  int signals = -1;
  if (!InstallSignals(signals, error)) {
    std::fprintf(stderr, "%s: %s\n", programName.c_str(), error.c_str());
    return kExitSoftware;
  }
  const std::string corePath = options->corePath.empty() ? dvrtools::supervisor::DefaultCorePath() : options->corePath;
  const pid_t core = dvrtools::supervisor::StartCore(corePath, options->workingDir, pair[1], error);
  if (core < 0) {
    std::fprintf(stderr, "%s: %s\n", programName.c_str(), error.c_str());
    return kExitCannotRun;
  }
  close(pair[1]);
  const int link = pair[0];

  std::string identity = programName;
  identity.push_back('\0');
  identity += DVRCORE_SUPERVISOR_VERSION;
  Send(link, dvrtools::supervisor::BuildPacket(0, dvrtools::supervisor::kCommandIdentity, 0, identity));
  for (const auto& order : options->sends) SendOrder(link, order);

  std::optional<int> ended;
  RunLoop(link, signals, core, ended);

  // The link stays open until the core has ended: closing it first would make
  // the core take its disconnect pause.
  int status = ended.value_or(0);
  if (!ended) {
    while (waitpid(core, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(link);
  std::printf("%s\n", dvrtools::supervisor::DescribeEnd(status).c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitSoftware;
}
