// dvrcore-settings: the operator's tool for a core's working directory. Checks
// the settings files before a start, shows the plug-ins with their levels, and
// edits core.xml while no core runs there. Reads and writes with the core's
// own XML layer, reading rules and directory lock. Single-threaded.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/settings/commands.h"
#include "tools/settings/settings_directory.h"

namespace {

using namespace dvrtools::settings;

// Printed to standard output on request and to standard error after a usage mistake. The ranges
// and exit codes are written out by hand, so they must be changed together with SetLevel's limits
// and the kExit constants.
constexpr const char* kHelp =
    "Usage: dvrcore-settings COMMAND DIR [ARGUMENTS]\n"
    "Checks, shows and edits the settings files in DIR, a dvrcore working directory.\n"
    "\n"
    "Commands:\n"
    "  check DIR                          parse product.xml, core.xml and plugins.xml as the core\n"
    "                                     does and report each error with file, row and column\n"
    "  show DIR                           the plug-ins that core.xml records (index, ID, name, the\n"
    "                                     level the next start takes, the plug-in's default) and\n"
    "                                     the throttling switch\n"
    "  set-level DIR NAME-OR-INDEX LEVEL  set a plug-in's level in core.xml (-1: none, 0 to 100);\n"
    "                                     NAME as show prints it, or an index from 0 to 254\n"
    "  set-throttling DIR on|off          switch memory throttling in core.xml\n"
    "\n"
    "set-level and set-throttling refuse while a core runs in DIR; they write core.xml\n"
    "as the core does (a new file swapped in, mode 0600).\n"
    "\n"
    "Exit status: 0 done (check: no errors), 1 errors found or the change refused,\n"
    "2 usage.\n";

int Usage() {
  std::fputs(kHelp, stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help counts only as the sole argument, and is answered before a directory is required.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // Guards the two references below: args[0] and args[1] exist only from here on.
  if (args.size() < 2) return Usage();
  const std::string& command = args[0];
  const std::string& directory = args[1];
  struct stat status {};
  // stat follows links, so a link to a directory is accepted. errno is read only when stat has
  // failed, and S_ISDIR only when it has filled in status.
  const char* problem = ::stat(directory.c_str(), &status) != 0 ? std::strerror(errno)
                        : !S_ISDIR(status.st_mode)              ? "not a directory"
                                                                : nullptr;
  // The directory is tested before the command name, so an unknown command with a bad directory
  // ends with kExitErrors, not kExitUsage.
  if (problem != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, directory.c_str(), problem);
    return kExitErrors;
  }
  // The sizes count the command and the directory too: "set-level DIR motion 40" makes 4. A
  // missing or surplus argument matches no line and falls through to Usage, as an unknown command
  // does.
  if (command == "check" && args.size() == 2) return Check(directory);
  if (command == "show" && args.size() == 2) return Show(directory);
  if (command == "set-level" && args.size() == 4) return SetLevel(directory, args[2], args[3]);
  if (command == "set-throttling" && args.size() == 3) return SetThrottling(directory, args[2]);
  return Usage();
}
