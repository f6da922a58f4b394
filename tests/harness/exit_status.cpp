/*
 * Decodes a waitpid() status word into an ExitStatus and renders one as text for test messages; a
 * status that is neither an exit nor a death by signal counts as still running.
 */
#include "tests/harness/exit_status.h"

#include <string.h>
#include <sys/wait.h>

namespace dvrtest {

ExitStatus ExitStatus::FromWaitStatus(int status) {
  if (WIFEXITED(status)) return Code(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Signal(WTERMSIG(status));
  return Running();
}

std::string ExitStatus::Describe() const {
  switch (kind) {
    case Kind::kRunning:
      return "still running";
    case Kind::kExited:
      return "exit code " + std::to_string(value);
    case Kind::kSignaled:
      return "killed by signal " + std::to_string(value) + " (" + strsignal(value) + ")";
  }
  return "?";
}

}  // namespace dvrtest
