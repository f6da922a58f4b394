// Command line and input lines of the stand-in supervisor.
//
// Plain parsing, no side effects; used by main() on the one thread the tool has.
#ifndef DVRCORE_TOOLS_SUPERVISOR_OPTIONS_H
#define DVRCORE_TOOLS_SUPERVISOR_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dvrtools::supervisor {

// A packet for one plug-in, as given by "--send INDEX:COMMAND:PAYLOAD" or by
// one input line of the same form.
struct SendOrder {
  uint32_t index = 0;  // plug-in index, 0..4095 (bits 20-31 of target)
  uint32_t command = 0;
  std::string payload;  // sent as it stands, without a terminating zero byte
};

struct Options {
  std::string corePath;    // empty: beside the supervisor, ../bin/dvrcore
  std::string workingDir;  // empty: the current directory
  std::vector<SendOrder> sends;
  bool help = false;
};

// Parses "INDEX:COMMAND:PAYLOAD"; INDEX and COMMAND are decimal or 0x-prefixed
// hexadecimal. On failure returns nothing and sets `error`.
std::optional<SendOrder> ParseSendOrder(const std::string& text, std::string& error);

// Parses the arguments after the program name. On failure returns nothing
// and sets `error`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

// The text printed for --help.
std::string HelpText(const std::string& programName);

}  // namespace dvrtools::supervisor

#endif  // DVRCORE_TOOLS_SUPERVISOR_OPTIONS_H
