// RunInChild: runs a piece of the test program in a forked child whose
// stdout is a pseudo-terminal (output processing off, so bytes arrive as
// written) or a pipe, and returns what the child wrote there. For in-process
// tests of code that behaves differently on a terminal, such as the console
// log output, which decides once per process whether stdout is a terminal.
//
// Call from the test's main thread while the test process runs no other
// thread (the child of a multi-threaded fork may only call async-signal-safe
// functions, and body is ordinary code). Stdout is flushed before the fork.
#ifndef DVRCORE_TESTS_HARNESS_PTY_CHILD_H
#define DVRCORE_TESTS_HARNESS_PTY_CHILD_H

#include <chrono>
#include <functional>
#include <string>

#include "tests/harness/exit_status.h"

namespace dvrtest {

struct ChildRun {
  ExitStatus status;   // 0 after body returned; killed with SIGKILL on timeout
  std::string output;  // the child's stdout bytes
};

enum class ChildStdout { kTerminal, kPipe };

// The child runs body, flushes stdout and exits with 0.
ChildRun RunInChild(const std::function<void()>& body, ChildStdout stdoutKind, std::chrono::milliseconds timeout);

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_PTY_CHILD_H
