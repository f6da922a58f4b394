// ToolProcess: a run of a command-line program (the stand-in supervisor) as a
// child with its standard input, output and error on pipes, for end-to-end
// tests. A reader thread collects both output channels; every wait takes a
// time limit. Destruction ends a child that still runs (SIGTERM, then SIGKILL
// when it does not end in time) and joins the reader, without waiting for
// grandchildren that may still hold the output pipes.
//
// Harness failures throw std::runtime_error from the constructor. One test
// thread per object.
#ifndef DVRCORE_TESTS_SUPERVISOR_LINK_TOOL_PROCESS_H
#define DVRCORE_TESTS_SUPERVISOR_LINK_TOOL_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dvrtest::supervisor_link {

class ToolProcess {
 public:
  explicit ToolProcess(std::vector<std::string> argv);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  pid_t Pid() const { return pid_; }
  // Writes to the child's standard input.
  bool WriteInput(std::string_view text);
  // Waits for a complete stdout (or stderr) line containing text.
  std::optional<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds timeout) const;
  std::optional<std::string> WaitForErrorLine(std::string_view text, std::chrono::milliseconds timeout) const;
  // The exit code, or -(signal) when a signal ended it; nothing on timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Both channels so far, for failure messages.
  std::string Transcript() const;

 private:
  void ReadOutput();  // reader thread
  std::optional<std::string> WaitFor(int channel, std::string_view text, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  int input_ = -1;
  int output_[2] = {-1, -1};  // stdout, stderr read ends; reader thread only
  int wake_[2] = {-1, -1};    // written by the destructor to end the reader
  std::optional<int> exit_;   // test thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // paired with mutex_
  std::string text_[2];                      // guarded by mutex_
  std::thread reader_;
};

}  // namespace dvrtest::supervisor_link

#endif  // DVRCORE_TESTS_SUPERVISOR_LINK_TOOL_PROCESS_H
