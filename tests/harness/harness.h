// The shared integration-test harness, in one include: StagedCore (a staged
// copy of the core with its plug-in and working directories), CoreProcess (a
// run of it on a pseudo-terminal with an optional supervisor socket pair),
// IpcEnd (the test's end of that socket), the probe plug-in's trace readers,
// RunInChild (in-process code on a terminal) and the wait helpers.
#ifndef DVRCORE_TESTS_HARNESS_HARNESS_H
#define DVRCORE_TESTS_HARNESS_HARNESS_H

#include "tests/harness/ansi.h"
#include "tests/harness/core_process.h"
#include "tests/harness/exit_status.h"
#include "tests/harness/ipc_end.h"
#include "tests/harness/probe_trace.h"
#include "tests/harness/process_output.h"
#include "tests/harness/pty_child.h"
#include "tests/harness/staged_core.h"
#include "tests/harness/wait.h"

#endif  // DVRCORE_TESTS_HARNESS_HARNESS_H
