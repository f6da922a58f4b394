// Time limits and condition waits shared by every integration test. Test
// threads only. No test waits without a limit, and none sleeps in place of
// waiting for a condition.
#ifndef DVRCORE_TESTS_HARNESS_WAIT_H
#define DVRCORE_TESTS_HARNESS_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace dvrtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The limit for one wait on something that is expected to happen: generous
// enough for a loaded build machine; a passing test never comes near it.
inline constexpr milliseconds kWaitLimit{20000};

// Checks condition every few milliseconds until it holds (true) or timeout
// has passed (false). For conditions nobody can notify, such as files that
// another process writes.
inline bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_WAIT_H
