// ExitStatus: how a child process ended, or that it had not ended when a wait
// gave up. A plain value; any thread.
#ifndef DVRCORE_TESTS_HARNESS_EXIT_STATUS_H
#define DVRCORE_TESTS_HARNESS_EXIT_STATUS_H

#include <ostream>
#include <string>

namespace dvrtest {

struct ExitStatus {
  enum class Kind { kRunning, kExited, kSignaled };
  Kind kind = Kind::kRunning;
  int value = 0;  // exit code for kExited, signal number for kSignaled

  static ExitStatus Running() { return {}; }
  static ExitStatus Code(int code) { return {Kind::kExited, code}; }
  static ExitStatus Signal(int signal) { return {Kind::kSignaled, signal}; }
  // Decodes a waitpid() status word.
  static ExitStatus FromWaitStatus(int status);

  bool operator==(const ExitStatus&) const = default;
  std::string Describe() const;
};

inline std::ostream& operator<<(std::ostream& out, const ExitStatus& status) { return out << status.Describe(); }

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_EXIT_STATUS_H
