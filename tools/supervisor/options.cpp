/*
 * Turns the command line and single request lines into values for main to act on. ParseOptions
 * walks the arguments from left to right and hands each --send value to ParseSendOrder, which main
 * also calls for standard input, so both sources share one syntax. Numbers go through ParseNumber
 * with a limit set by the caller. Parsing stops at the first error and returns an empty optional,
 * with the reason in error.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace dvrtools::supervisor {

namespace {

// A whole decimal or 0x-hexadecimal number that fits `limit`.
bool ParseNumber(const std::string& text, uint64_t limit, uint32_t& value) {
  // strtoull would skip a leading space and accept a sign, turning -1 into a huge value, so these
  // are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // A bare 0x is too short to count as hexadecimal; read as decimal it stops at the x and fails
  // below. A leading zero alone does not mean octal: 010 is ten.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // Overflow (errno), an unread tail such as the z in 12z, or a value over the limit fails and
  // leaves value unchanged. The cast below relies on limits that fit 32 bits, as both callers' do.
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > limit) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

std::optional<SendOrder> ParseSendOrder(const std::string& text, std::string& error) {
  const auto first = text.find(':');
  // Only the first two colons separate: 3:0x10:a:b gives index 3, command 16 and payload a:b,
  // while 3:9: gives an empty payload.
  const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) {
    error = "expected INDEX:COMMAND:PAYLOAD, got '" + text + "'";
    return std::nullopt;
  }
  SendOrder order;
  if (!ParseNumber(text.substr(0, first), 0xFFF, order.index)) {
    error = "bad plug-in index in '" + text + "' (0 to 4095)";
    return std::nullopt;
  }
  if (!ParseNumber(text.substr(first + 1, second - first - 1), 0xFFFFFFFFu, order.command)) {
    error = "bad command in '" + text + "' (0 to 4294967295)";
    return std::nullopt;
  }
  order.payload = text.substr(second + 1);
  return order;
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, even another option, and advances i so that
    // the loop does not read it again.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        error = std::string(name) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on, so a bad argument after --help still fails the call.
      options.help = true;
    } else if (arg == "--core") {
      const char* v = value("--core");
      if (v == nullptr) return std::nullopt;
      options.corePath = v;
    } else if (arg == "--workdir" || arg == "-C") {
      const char* v = value("--workdir");
      if (v == nullptr) return std::nullopt;
      options.workingDir = v;
    } else if (arg == "--send") {
      const char* v = value("--send");
      if (v == nullptr) return std::nullopt;
      auto order = ParseSendOrder(v, error);
      if (!order) {
        error = "--send: " + error;
        return std::nullopt;
      }
      // Appending keeps the orders in command-line order; a repeated --core or --workdir replaces
      // the earlier value instead.
      options.sends.push_back(std::move(*order));
    } else {
      error = "unknown argument '" + arg + "'";
      return std::nullopt;
    }
  }
  return options;
}

// The text restates values held elsewhere, which must change with it: the command numbers in
// packet.h, the index limit in ParseSendOrder and the exit codes in main.
std::string HelpText(const std::string& programName) {
  return "Usage: " + programName +
         " [--core PATH] [--workdir DIR] [--send INDEX:COMMAND:PAYLOAD]...\n"
         "\n"
         "A stand-in for the supervising daemon: starts the dvrcore executable with\n"
         "one end of a sequenced-packet socket pair, sends it the supervisor identity\n"
         "(command 7), prints every packet that plug-ins send, and sends packets to\n"
         "plug-ins. Ctrl-C or SIGTERM sends the stop command (8); the supervisor then\n"
         "waits for the core to end and exits with the core's exit code.\n"
         "\n"
         "  --core PATH     the core executable (default: ../bin/dvrcore beside this program)\n"
         "  -C, --workdir DIR\n"
         "                  the core's working directory (default: the current one)\n"
         "  --send INDEX:COMMAND:PAYLOAD\n"
         "                  after the identity, send a packet (repeatable, in order)\n"
         "  -h, --help      this text\n"
         "\n"
         "Standard input, one request per line, sent as it is read:\n"
         "  INDEX:COMMAND:PAYLOAD   a packet for the plug-in with that index\n"
         "  stop                    the stop command\n"
         "  (empty lines and lines starting with # are ignored)\n"
         "INDEX (0-4095, bits 20-31 of the target word) and COMMAND are decimal or\n"
         "0x-prefixed hexadecimal; aux is 0; PAYLOAD is the rest of the line, sent as\n"
         "text without a terminating zero byte. End of input changes nothing.\n"
         "\n"
         "Received packets are printed as\n"
         "  packet length=L target=0xTTTTTTTT command=C aux=A payload=\"text\"\n"
         "with payload=hex:... when it is not printable text. When the core has ended,\n"
         "  core exited with code N\n"
         "or\n"
         "  core killed by signal SIGNAME, core dumped (or: no core dump)\n"
         "is printed last.\n"
         "\n"
         "Exit codes: the core's own; 64 for a bad argument; 127 when the core cannot\n"
         "be started; 70 when the socket pair or the process cannot be created;\n"
         "128+N when the core was ended by signal N.\n";
}

}  // namespace dvrtools::supervisor
