#include "tests/sanitizers/sanitizer_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace dvrtest {

std::optional<std::string> FindSanitizerReport(std::string_view output) {
  // The first line of every report kind: ASan and LSan open with "==pid==ERROR:
  // <tool>:", TSan with "WARNING: ThreadSanitizer:", UBSan with
  // "file:line:col: runtime error:"; all of them end with "SUMMARY: <tool>".
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
      "ThreadSanitizer: ",       ": runtime error: ",    "SUMMARY: UndefinedBehaviorSanitizer"};
  std::size_t first = std::string_view::npos;
  for (std::string_view marker : kMarkers) first = std::min(first, output.find(marker));
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t lineStart = output.rfind('\n', first);
  return std::string(output.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1));
}

void FailOnSanitizerReport(pid_t pid, std::string_view output) {
  if (const auto report = FindSanitizerReport(output)) {
    ADD_FAILURE() << "the core (pid " << pid << ") reported a sanitizer finding:\n" << *report;
  }
}

}  // namespace dvrtest
