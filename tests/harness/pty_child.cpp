/*
 * Forks the test program, runs a function in the child with stdout on a terminal or pipe, and
 * gathers the bytes in the parent. The parent reads until end of file or the deadline, then reaps
 * the child and decodes its status, so no zombie is left behind. Stderr and stdin stay those of
 * the test program.
 */
#include "tests/harness/pty_child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace dvrtest {

ChildRun RunInChild(const std::function<void()>& body, ChildStdout stdoutKind, std::chrono::milliseconds timeout) {
  int readEnd = -1;
  int writeEnd = -1;
  if (stdoutKind == ChildStdout::kTerminal) {
    if (openpty(&readEnd, &writeEnd, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error(std::string("openpty: ") + strerror(errno));
    }
    termios mode;
    tcgetattr(writeEnd, &mode);
    // With OPOST on, the terminal would typically turn each "\n" into "\r\n" before the parent
    // reads it.
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(writeEnd, TCSANOW, &mode);
  } else {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    readEnd = ends[0];
    writeEnd = ends[1];
  }

  fflush(stdout);  // else the child would write the parent's buffered bytes too
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    close(readEnd);
    dup2(writeEnd, STDOUT_FILENO);
    close(writeEnd);
    body();
    fflush(stdout);
    // _exit() skips the exit handlers and static destructors inherited from the test program. It
    // also skips stdio's own flush, hence the fflush() before it.
    _exit(0);
  }
  // As long as the parent held a write end, it would see no end of file after the child exits.
  close(writeEnd);

  ChildRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The kill lets the waitpid() below return even if body hangs; output read so far is kept.
      kill(pid, SIGKILL);
      break;
    }
    pollfd waiting{readEnd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends it
    const ssize_t got = read(readEnd, buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;  // end of file (a pseudo-terminal reports EIO)
    }
  }
  close(readEnd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = ExitStatus::FromWaitStatus(status);
  return run;
}

}  // namespace dvrtest
