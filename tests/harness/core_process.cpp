/*
 * Starts a staged executable as a child process and gathers its output and exit status. The
 * constructor prepares every descriptor before fork, then reads a close-on-exec status pipe: end
 * of file means exec took place, a ChildFailure record means it did not. After that one thread
 * moves bytes from the terminal and the stderr pipe into output_, while another reaps the child
 * and publishes status_. Both the reaping and the kill calls happen under statusMutex_. Teardown
 * depends on its order: kill, join the reaper, let the output drain, wake and join the reader,
 * then close the descriptors it polled.
 */
#include "tests/harness/core_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "tests/harness/ansi.h"
#include "tests/harness/wait.h"
#include "tests/sanitizers/sanitizer_report.h"

namespace dvrtest {

namespace {

// How long the end of output may trail the child's exit (a descendant that
// inherited a channel could hold it open).
constexpr std::chrono::seconds kOutputGrace{2};

// What a child reports through the status pipe when it does not reach exec.
struct ChildFailure {
  int stage;  // kStagePreExec, kStageSetup or kStageExec
  int error;  // errno value
};
// The constructor throws for a setup or exec failure, but keeps the object after a pre-exec
// failure and stores the error in preExecError_.
constexpr int kStagePreExec = 1;
constexpr int kStageSetup = 2;
constexpr int kStageExec = 3;

// Resetting to -1 makes a second call harmless: closeAll runs after the fork and may run again
// through fail.
void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Child side, after fork: async-signal-safe calls only.
[[noreturn]] void ChildFail(int statusPipe, int stage, int error) {
  const ChildFailure failure{stage, error};
  // A record this small is written to a pipe in one piece, so the parent reads a whole
  // ChildFailure or none.
  ssize_t ignored = write(statusPipe, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// True when sig is pending for pid, per thread or process-wide.
bool SignalPending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The masks in /proc are hexadecimal with signal n at bit n - 1: SIGTERM, 15, is 0x4000.
  const uint64_t bit = uint64_t{1} << (sig - 1);
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  // An unreadable status file also ends here and counts as not pending.
  return false;
}

}  // namespace

CoreProcess::CoreProcess(const StagedCore& stage, CoreOptions options) {
  // Everything that allocates happens before fork.
  const std::string path = stage.Executable().string();
  const std::string workDir = stage.WorkDir().string();

  int childSocket = -1;
  if (options.socket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    }
    ipc_ = std::make_unique<IpcEnd>(pair[0]);
    childSocket = pair[1];
  }
  std::vector<std::string> arguments{options.argv0.empty() ? path : options.argv0};
  for (const std::string& argument : options.arguments) {
    // The number stays valid in the child because fork copies the descriptor table: if pair[1] is
    // 6, the argument becomes "6".
    arguments.push_back(argument == kSocketArgument ? std::to_string(childSocket) : argument);
  }
  // The pointers refer into the strings of arguments, so they are taken once that vector is
  // complete; changing it before exec would leave them dangling.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int ptySlave = -1;
  int stderrWrite = -1;
  int statusPipe[2] = {-1, -1};
  int devNull = -1;
  const auto closeAll = [&] {
    CloseIfOpen(ptySlave);
    CloseIfOpen(stderrWrite);
    CloseIfOpen(statusPipe[0]);
    CloseIfOpen(statusPipe[1]);
    CloseIfOpen(devNull);
    CloseIfOpen(childSocket);
  };
  const auto fail = [&](const std::string& what) {
    // Saved first, since the close calls below may overwrite errno.
    const int error = errno;
    closeAll();
    // A throwing constructor runs no destructor, so these plain descriptors must be closed by
    // hand; ipc_ releases itself.
    CloseIfOpen(ptyMaster_);
    CloseIfOpen(stderrRead_);
    CloseIfOpen(wakeFd_);
    throw std::runtime_error(what + ": " + strerror(error));
  };

  if (openpty(&ptyMaster_, &ptySlave, nullptr, nullptr, nullptr) != 0) fail("openpty");
  // openpty takes no close-on-exec flag, so it is set here; the dup2 copies made in the child do
  // not inherit it.
  fcntl(ptyMaster_, F_SETFD, FD_CLOEXEC);
  fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
  termios mode;
  if (tcgetattr(ptySlave, &mode) != 0) fail("tcgetattr");
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\n" -> "\r\n"
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (tcsetattr(ptySlave, TCSANOW, &mode) != 0) fail("tcsetattr");
  if (!options.stderrOnPty) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe2");
    stderrRead_ = errPipe[0];
    stderrWrite = errPipe[1];
  }
  if (pipe2(statusPipe, O_CLOEXEC) != 0) fail("pipe2");
  devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) fail("open /dev/null");
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) fail("eventfd");

  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    setsid();  // away from the terminal that runs the tests (its Ctrl-C)
    // Ignored signals and the blocked mask survive exec, so both are reset; otherwise the child
    // would start with whatever the test process had set.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(ptySlave, STDOUT_FILENO) < 0 ||
        dup2(options.stderrOnPty ? ptySlave : stderrWrite, STDERR_FILENO) < 0) {
      ChildFail(statusPipe[1], kStageSetup, errno);
    }
    // The socket was created close-on-exec; clearing the flag in the child alone lets it pass
    // through exec.
    if (childSocket >= 0 && fcntl(childSocket, F_SETFD, 0) != 0) ChildFail(statusPipe[1], kStageSetup, errno);
    if (chdir(workDir.c_str()) != 0) ChildFail(statusPipe[1], kStageSetup, errno);
    if (options.preExec) {
      const int error = options.preExec();
      if (error != 0) ChildFail(statusPipe[1], kStagePreExec, error);
    }
    execv(path.c_str(), argv.data());
    ChildFail(statusPipe[1], kStageExec, errno);
  }

  // The parent's write end must go before the read below, which would otherwise never see end of
  // file.
  CloseIfOpen(statusPipe[1]);
  ChildFailure failure{};
  ssize_t got;
  do {
    got = read(statusPipe[0], &failure, sizeof failure);  // end of file: exec happened
  } while (got < 0 && errno == EINTR);
  // Once the parent's copies of the terminal slave and the stderr write end are gone, the reader
  // can see the end of output when the child's side closes.
  closeAll();
  if (got == static_cast<ssize_t>(sizeof failure) && failure.stage != kStagePreExec) {
    int ignored;
    // The child has already left through _exit and no reaper thread exists yet, so it is reaped
    // here.
    waitpid(pid_, &ignored, 0);
    errno = failure.error;
    fail(failure.stage == kStageExec ? "exec " + path : "child setup");
  }
  if (got == static_cast<ssize_t>(sizeof failure)) preExecError_ = failure.error;

  // Started last, when nothing further can call fail: destroying a joinable std::thread would
  // terminate the test program.
  reader_ = std::thread([this] { ReadOutput(); });
  reaper_ = std::thread([this] { Reap(); });
}

CoreProcess::~CoreProcess() {
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (!reaped_) kill(pid_, SIGKILL);
  }
  reaper_.join();
  // Gives the reader time to collect the last output, because it stops as soon as wakeFd_ becomes
  // readable, even with bytes left unread.
  output_.WaitForClose(Clock::now() + kOutputGrace);
  const uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
  reader_.join();
  CloseIfOpen(ptyMaster_);
  CloseIfOpen(stderrRead_);
  CloseIfOpen(wakeFd_);
  // Whatever the test looked at, a sanitizer report of the core fails it.
  FailOnSanitizerReport(pid_, output_.Raw(Stream::kStderr) + output_.Raw(Stream::kStdout));
}

IpcEnd& CoreProcess::Ipc() {
  if (!ipc_) throw std::logic_error("this core runs without a socket pair (CoreOptions::socket)");
  return *ipc_;
}

void CoreProcess::ReadOutput() {
  const int fds[2] = {ptyMaster_, stderrRead_};
  bool open[2] = {true, stderrRead_ >= 0};
  // With stderr on the terminal there is no second pipe, so its channel is closed at once and
  // waits for the end of both channels can finish.
  if (!open[1]) output_.Close(Stream::kStderr);
  char buffer[4096];
  while (open[0] || open[1]) {
    // Holds the open channels followed by wakeFd_, with channel mapping each slot back to its
    // index. With the terminal closed, slot 0 is stderr (channel 1) and slot 1 is wakeFd_.
    pollfd waiting[3];
    int channel[3];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      waiting[count] = {fds[i], POLLIN, 0};
      channel[count++] = i;
    }
    waiting[count] = {wakeFd_, POLLIN, 0};
    channel[count++] = -1;
    if (poll(waiting, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waiting[count - 1].revents != 0) break;  // destruction
    for (nfds_t k = 0; k + 1 < count; ++k) {
      // Hang-up and error events also lead to a read, whose result tells whether the channel has
      // ended.
      if (waiting[k].revents == 0) continue;
      const int i = channel[k];
      const ssize_t got = read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        output_.Append(static_cast<Stream>(i), std::string_view(buffer, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pseudo-terminal reports the last writer's close as EIO.
        open[i] = false;
        output_.Close(static_cast<Stream>(i));
      }
    }
  }
  // Ended by destruction: nobody waits for more.
  for (int i = 0; i < 2; ++i) {
    if (open[i]) output_.Close(static_cast<Stream>(i));
  }
}

void CoreProcess::Reap() {
  // Wait without reaping, then reap under statusMutex_, so that Signal()
  // never aims at a pid that has been freed.
  siginfo_t info;
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    int status = 0;
    pid_t done;
    do {
      done = waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    // A failed waitpid still yields a status, Code(-1), so that waiters are released.
    status_ = done == pid_ ? ExitStatus::FromWaitStatus(status) : ExitStatus::Code(-1);
    reaped_ = true;
  }
  statusChanged_.notify_all();
}

bool CoreProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  lastSignal_ = sig;
  return !reaped_ && kill(pid_, sig) == 0;
}

bool CoreProcess::WaitForSignalDelivered(int sig, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        // A reaped child counts as delivered. Holding the lock keeps the pid from being reused
        // while its /proc entry is read.
        std::lock_guard<std::mutex> lock(statusMutex_);
        return reaped_ || !SignalPending(pid_, sig);
      },
      timeout);
}

ExitStatus CoreProcess::WaitForExit(std::chrono::milliseconds timeout) {
  ExitStatus status;
  {
    std::unique_lock<std::mutex> lock(statusMutex_);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a signal handler only once the receiving thread
    // passes through its runtime, and a signal that lands just as a thread
    // goes to sleep can wait there for good. The core takes only the first
    // stop signal and ignores the rest, so repeating the one the test sent
    // changes nothing but the delivery.
    const auto deadline = Clock::now() + timeout;
    // Wakes at least every 2 seconds to repeat the signal. With a timeout of 5 seconds it resends
    // at about 2 and 4, then gives up at 5.
    while (!statusChanged_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::seconds(2)),
                                      [this] { return reaped_; })) {
      if (Clock::now() >= deadline) return ExitStatus::Running();
      if (lastSignal_ != 0) kill(pid_, lastSignal_);
    }
#else
    if (!statusChanged_.wait_for(lock, timeout, [this] { return reaped_; })) return ExitStatus::Running();
#endif
    status = status_;
  }
  // Runs without the lock and on top of timeout, so the call may last up to kOutputGrace longer.
  // The status is returned even if a channel is still open by then.
  output_.WaitForClose(Clock::now() + kOutputGrace);
  return status;
}

ExitStatus CoreProcess::Status() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return reaped_ ? status_ : ExitStatus::Running();
}

std::optional<std::string> CoreProcess::WaitForLine(std::string_view substring,
                                                    std::chrono::milliseconds timeout) const {
  return output_.WaitForLine(
      Stream::kStdout, [substring](const std::string& text) { return text.find(substring) != std::string::npos; },
      timeout);
}

std::optional<std::string> CoreProcess::WaitForLine(const std::regex& pattern,
                                                    std::chrono::milliseconds timeout) const {
  return output_.WaitForLine(
      Stream::kStdout, [&pattern](const std::string& text) { return std::regex_search(text, pattern); }, timeout);
}

std::optional<std::string> CoreProcess::WaitForStderrLine(std::string_view substring,
                                                          std::chrono::milliseconds timeout) const {
  return output_.WaitForLine(
      Stream::kStderr, [substring](const std::string& text) { return text.find(substring) != std::string::npos; },
      timeout);
}

std::vector<std::string> CoreProcess::Lines() const { return CompleteLines(StdoutRaw()); }

std::vector<std::string> CoreProcess::TextLines() const {
  std::vector<std::string> lines = Lines();
  // Stripping after the split keeps the indexes aligned: element i is the plain text of element i
  // of the same Lines() result.
  for (std::string& line : lines) line = StripAnsi(line);
  return lines;
}

}  // namespace dvrtest
