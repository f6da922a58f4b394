#include "core/command_line.h"

#include <cstdlib>

namespace dvr {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] == '-') {
      if (argument[1] == 'h') {
        result.helpRequested = true;
        return result;
      }
      continue;
    }
    // Leading white space and a sign are accepted, conversion stops at the
    // first non-digit, and text without digits gives 0.
    result.socketNumber = static_cast<int32_t>(strtol(argument, nullptr, 10));
    break;
  }
  return result;
}

}  // namespace dvr
