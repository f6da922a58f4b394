// ProcessOutput: what a child process wrote on its two channels (stdout on a
// pseudo-terminal, stderr on a pipe), collected by CoreProcess's reader thread
// and waited on by test threads.
//
// Append() and Close() are called by the reader thread only; everything else
// by any thread. All state is guarded by mutex_; changed_ is notified on every
// change.
#ifndef DVRCORE_TESTS_HARNESS_PROCESS_OUTPUT_H
#define DVRCORE_TESTS_HARNESS_PROCESS_OUTPUT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvrtest {

enum class Stream { kStdout = 0, kStderr = 1 };

// Splits text at '\n' into its complete lines (without the '\n'); a last,
// unterminated piece is not a line yet.
std::vector<std::string> CompleteLines(std::string_view text);

class ProcessOutput {
 public:
  // Reader thread.
  void Append(Stream stream, std::string_view bytes);
  void Close(Stream stream);  // end of file seen on that channel

  std::string Raw(Stream stream) const;
  bool Closed(Stream stream) const;
  // Both channels in arrival order, each chunk tagged "[out]" or "[err]"; for
  // failure messages.
  std::string Transcript() const;

  // Waits until a complete line of stream, with its escape sequences removed,
  // satisfies match; returns that line as written (escapes kept), or nothing
  // when timeout passes first.
  std::optional<std::string> WaitForLine(Stream stream, const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout) const;
  // Waits until both channels have reached end of file.
  bool WaitForClose(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // paired with mutex_
  std::string raw_[2];                       // guarded by mutex_
  bool closed_[2] = {false, false};          // guarded by mutex_
  std::string transcript_;                   // guarded by mutex_
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_PROCESS_OUTPUT_H
