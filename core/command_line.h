// The command line: the inherited supervisor socket's number, or a request for
// help. Main thread, before anything else.
#ifndef DVRCORE_CORE_COMMAND_LINE_H
#define DVRCORE_CORE_COMMAND_LINE_H

#include <cstdint>

namespace dvr {

struct CommandLine {
  bool helpRequested = false;
  int32_t socketNumber = -1;  // -1: no supervisor link
};

// Arguments beginning with '-' are options: a second character 'h' asks for
// help, anything else is skipped. The first other argument is the socket
// number (strtol-style base 10, truncated to 32 bits) and ends the scan.
CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace dvr

#endif  // DVRCORE_CORE_COMMAND_LINE_H
