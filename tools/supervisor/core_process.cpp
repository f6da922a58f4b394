/*
 * Locates the core, launches it and puts its end into words. StartCore takes a path, from
 * DefaultCorePath or the command line, and returns a child process ID or an error text. Parent and
 * child share a close-on-exec pipe, where end of file without data counts as a successful exec.
 * The caller must wait for a returned child and can pass its status to DescribeEnd.
 */
#include "core_process.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dvrtools::supervisor {

std::string DefaultCorePath() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned size. A program at
  // /opt/sbin/tool gives /opt/sbin/../bin/dvrcore.
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return "dvrcore";
  std::string path(self, static_cast<std::size_t>(size));
  return path.substr(0, path.find_last_of('/') + 1) + "../bin/dvrcore";
}

pid_t StartCore(const std::string& corePath, const std::string& workingDir, int coreSocket, std::string& error) {
  struct stat status {};
  if (stat(corePath.c_str(), &status) != 0) {
    error = "cannot find the core '" + corePath + "': " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(status.st_mode) || access(corePath.c_str(), X_OK) != 0) {
    error = "the core '" + corePath + "' is not an executable file";
    return -1;
  }
  if (!workingDir.empty() && (stat(workingDir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
    error = "the working directory '" + workingDir + "' is not a directory";
    return -1;
  }

  // The child reports a failed chdir or exec through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  // Built before the fork, because allocating memory is not async-signal-safe in the child.
  const std::string socketArgument = std::to_string(coreSocket);
  const pid_t child = fork();
  if (child < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    // Ignored signals and the signal mask survive exec; without these resets the core would
    // inherit the supervisor's ignored SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int failure = 0;
    // Clearing close-on-exec in the child lets the socket survive exec and leaves the parent's
    // descriptor flags alone.
    if (fcntl(coreSocket, F_SETFD, 0) != 0 || (!workingDir.empty() && chdir(workingDir.c_str()) != 0)) {
      failure = errno;
    } else {
      char* const argv[] = {const_cast<char*>(corePath.c_str()), const_cast<char*>(socketArgument.c_str()), nullptr};
      execv(corePath.c_str(), argv);
      failure = errno;
    }
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }

  // While the parent held this write end, the read below could not reach end of file.
  close(report[1]);
  int failure = 0;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // The failed child is reaped here, since the caller gets no process ID to wait for.
    waitpid(child, nullptr, 0);
    error = "cannot start the core '" + corePath + "': " + std::strerror(failure);
    return -1;
  }
  return child;
}

std::string DescribeEnd(int status) {
  if (WIFEXITED(status)) return "core exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Null for a signal without an abbreviation, such as a real-time one, which is then shown by
    // number.
    const char* abbreviation = sigabbrev_np(WTERMSIG(status));
    const std::string name =
        abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(WTERMSIG(status));
    return "core killed by signal " + name + (WCOREDUMP(status) ? ", core dumped" : ", no core dump");
  }
  return "core ended with wait status " + std::to_string(status);
}

}  // namespace dvrtools::supervisor
