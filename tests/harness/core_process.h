// CoreProcess: one run of a staged core (see StagedCore) as a child process,
// with its working directory set to the stage's work dir, stdout on a
// pseudo-terminal (the core prints console log lines only to a terminal; the
// terminal's output processing is off, so bytes arrive exactly as written),
// stderr on a pipe and stdin on /dev/null, optionally with a SOCK_SEQPACKET
// socket pair whose other end the test keeps (Ipc()).
//
// A reader thread collects both channels (see ProcessOutput); a reaper thread
// waits for the child's end. Every wait takes a time limit. Destruction kills
// a child that still runs (SIGKILL), reaps it and joins both threads, so no
// test can leave a process behind or hang the suite.
//
// Harness failures (pty, pipe, fork, exec) throw std::runtime_error from the
// constructor. Use an object from one test thread; its accessors may also be
// called while the child runs.
#ifndef DVRCORE_TESTS_HARNESS_CORE_PROCESS_H
#define DVRCORE_TESTS_HARNESS_CORE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness/exit_status.h"
#include "tests/harness/ipc_end.h"
#include "tests/harness/process_output.h"
#include "tests/harness/staged_core.h"

namespace dvrtest {

// In CoreOptions::arguments, replaced by the number of the child's socket.
inline constexpr std::string_view kSocketArgument = "{socket}";

struct CoreOptions {
  // argv[1...]; an element equal to kSocketArgument becomes the child's socket number.
  std::vector<std::string> arguments;
  // Create the socket pair; the child's end stays open across exec.
  bool socket = false;
  // argv[0]; empty: the staged executable's full path.
  std::string argv0;
  // Runs in the child after fork, after its descriptors and working directory
  // are set up, right before exec: change credentials, namespaces, limits.
  // Only async-signal-safe calls (no allocation, no locks, no stdio). Returns
  // 0, or an errno value: then the child exits with 127 without exec and
  // CoreProcess::PreExecError() reports the value.
  std::function<int()> preExec;
  // Send stderr to the pseudo-terminal too, for one channel that keeps the
  // order of log lines and error lines.
  bool stderrOnPty = false;

  // The usual way to run with a supervisor link: the socket pair, with its
  // number as the only argument.
  static CoreOptions WithSocket() {
    CoreOptions options;
    options.socket = true;
    options.arguments = {std::string(kSocketArgument)};
    return options;
  }
  static CoreOptions WithArguments(std::vector<std::string> arguments) {
    CoreOptions options;
    options.arguments = std::move(arguments);
    return options;
  }
};

class CoreProcess {
 public:
  explicit CoreProcess(const StagedCore& stage, CoreOptions options = {});
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess();

  pid_t Pid() const { return pid_; }
  // The errno value the pre-exec hook returned, 0 when it succeeded or there is none.
  int PreExecError() const { return preExecError_; }
  // The test's end of the socket pair; throws when the run has none.
  IpcEnd& Ipc();

  // Sends sig to the child; false when it has already ended.
  bool Signal(int sig);
  // Waits until sig is no longer pending for the child (it has been taken by a
  // handler or acted on), so that what follows happens after its delivery.
  bool WaitForSignalDelivered(int sig, std::chrono::milliseconds timeout);
  // Waits for the child to end and for the end of both output channels;
  // ExitStatus::Running() when timeout passes first.
  ExitStatus WaitForExit(std::chrono::milliseconds timeout);
  // Non-blocking: the exit status if the child has ended.
  ExitStatus Status() const;

  // Waits for a stdout line whose text (escapes removed) contains substring,
  // or matches pattern anywhere (std::regex_search). Returns the line as
  // written, escapes kept and without its '\n'; nothing on timeout.
  std::optional<std::string> WaitForLine(std::string_view substring, std::chrono::milliseconds timeout) const;
  std::optional<std::string> WaitForLine(const std::regex& pattern, std::chrono::milliseconds timeout) const;
  // The same on stderr.
  std::optional<std::string> WaitForStderrLine(std::string_view substring, std::chrono::milliseconds timeout) const;

  // Everything collected so far.
  std::string StdoutRaw() const { return output_.Raw(Stream::kStdout); }
  std::string StderrRaw() const { return output_.Raw(Stream::kStderr); }
  // Complete stdout lines as written (escapes kept), and with escapes removed.
  std::vector<std::string> Lines() const;
  std::vector<std::string> TextLines() const;
  // Both channels in arrival order; for failure messages.
  std::string Transcript() const { return output_.Transcript(); }

 private:
  void ReadOutput();  // reader thread
  void Reap();        // reaper thread

  pid_t pid_ = -1;
  int preExecError_ = 0;
  int ptyMaster_ = -1;
  int stderrRead_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the reader thread
  std::unique_ptr<IpcEnd> ipc_;
  ProcessOutput output_;

  mutable std::mutex statusMutex_;
  std::condition_variable statusChanged_;  // paired with statusMutex_
  // Guarded by statusMutex_. The child is reaped only under statusMutex_, so
  // while reaped_ is false its pid cannot have been reused.
  bool reaped_ = false;
  ExitStatus status_;   // guarded by statusMutex_
  int lastSignal_ = 0;  // guarded by statusMutex_; the last signal Signal() sent

  std::thread reader_;
  std::thread reaper_;
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_CORE_PROCESS_H
