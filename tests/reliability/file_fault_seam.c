/*
 * Stands in for rename(), remove() and fsync() so that chosen calls can be made to fail. Each
 * wrapper asks FailThisCall, which counts and records the call while armed, then either returns -1
 * with the planned errno or forwards to the real function. Count and trace survive disarming,
 * until the next arm. _GNU_SOURCE has to precede the includes, because dlfcn.h declares RTLD_NEXT
 * only with it.
 */
#define _GNU_SOURCE
#include "tests/reliability/file_fault_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int armed;
static int calls;
static int failing[FILE_FAULT_MAX_FAILURES];
static int failingCount;
static int failError;
static char trace[FILE_FAULT_MAX_TRACE * 128];

void FileFaultArm(const int* plan, int count, int errorNumber) {
  /* Entries beyond the limit are dropped: a plan of 6 keeps its first 4. */
  failingCount = count < FILE_FAULT_MAX_FAILURES ? count : FILE_FAULT_MAX_FAILURES;
  for (int i = 0; i < failingCount; ++i) failing[i] = plan[i];
  failError = errorNumber;
  calls = 0;
  trace[0] = '\0';
  armed = 1;
}

int FileFaultDisarm(void) {
  armed = 0;
  return calls;
}

const char* FileFaultTrace(void) { return trace; }

static const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Counts one call; 1 when it is to fail. */
static int FailThisCall(const char* what, const char* first, const char* second) {
  if (!armed) return 0;
  ++calls;
  int fail = 0;
  for (int i = 0; i < failingCount; ++i) fail |= failing[i] == calls;
  char line[128];
  snprintf(line, sizeof line, "%d %s(%s%s%s)%s\n", calls, what, first, second ? "," : "", second ? second : "",
           fail ? "=fail" : "");
  /* Once the trace is full, further text is cut off, but calls are still counted and failed. */
  strncat(trace, line, sizeof trace - strlen(trace) - 1);
  return fail;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  /* RTLD_NEXT skips this definition; calling rename by name here would recurse. */
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (FailThisCall("rename", BaseName(from), BaseName(to))) {
    errno = failError;
    return -1;
  }
  return real(from, to);
}

int remove(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
  if (FailThisCall("remove", BaseName(path), NULL)) {
    errno = failError;
    return -1;
  }
  return real(path);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  char number[16];
  snprintf(number, sizeof number, "fd %d", fd);
  if (FailThisCall("fsync", number, NULL)) {
    errno = failError;
    return -1;
  }
  return real(fd);
}
