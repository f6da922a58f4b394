// Starting the core as a child process of the stand-in supervisor.
//
// Called once from main(), on the tool's one thread.
#ifndef DVRCORE_TOOLS_SUPERVISOR_CORE_PROCESS_H
#define DVRCORE_TOOLS_SUPERVISOR_CORE_PROCESS_H

#include <sys/types.h>

#include <string>

namespace dvrtools::supervisor {

// The default core: ../bin/dvrcore relative to the directory of this program.
std::string DefaultCorePath();

// Starts `corePath` with the decimal number of `coreSocket` as its one
// argument, in `workingDir` (empty: the current one) and in a process group
// of its own, so that a Ctrl-C reaches the supervisor only and the core is
// stopped through the socket. `coreSocket` stays open in the child only.
// Returns the child's process ID, or -1 with `error` set when the program
// cannot be started (missing, not executable, bad directory, exec failure).
pid_t StartCore(const std::string& corePath, const std::string& workingDir, int coreSocket, std::string& error);

// How the core ended, from its wait status: "core exited with code N", or
// "core killed by signal SIGNAME, core dumped" (", no core dump").
std::string DescribeEnd(int status);

}  // namespace dvrtools::supervisor

#endif  // DVRCORE_TOOLS_SUPERVISOR_CORE_PROCESS_H
