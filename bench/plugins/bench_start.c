/*
 * bench_start: the plug-in of the start-up rows, staged up to 255 times under
 * the names bench_start_NNN.so. Each copy takes its number from the name it was
 * loaded under, derives its plug-in ID from it, and marks its Open, Close and
 * Unload on the bench pipe (bench/start_protocol.h). The copy with the highest
 * number (one less than the staged copies) also subscribes to log texts and marks RUNNING when the core's
 * "successfully started" line reaches it, which it does only once the
 * broadcast loop runs, and answers every supervisor packet with a copy of it
 * (on the I/O service thread), so the supervisor can tell when the core's
 * I/O thread has finished what the start left it. Every other entry point
 * runs on the core's main thread.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../start_protocol.h"
#include "bench_plugin.h"
#include "dvrcore_plugin.h"

static int g_fd = -1;
static int g_number = -1;
static PluginEventCallbackFn g_raise;

static void Mark(uint8_t kind) {
  if (g_fd < 0) return;
  BenchStartMark mark = {kind, 0, (uint16_t)g_number};
  ssize_t written = write(g_fd, &mark, sizeof mark);
  (void)written;
}

/* NNN of the file this copy was loaded from, or -1. */
static int OwnNumber(void) {
  Dl_info info;
  if (dladdr((void *)&OwnNumber, &info) == 0 || info.dli_fname == NULL) return -1;
  const char *name = strrchr(info.dli_fname, '/');
  name = name != NULL ? name + 1 : info.dli_fname;
  if (strncmp(name, BENCH_START_PREFIX, strlen(BENCH_START_PREFIX)) != 0) return -1;
  return atoi(name + strlen(BENCH_START_PREFIX));
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  g_raise = in->eventCallback;
  g_number = OwnNumber();
  const char *copiesText = getenv(BENCH_START_COPIES_VARIABLE);
  const int copies = copiesText != NULL ? atoi(copiesText) : 0;
  if (g_number < 0 || g_number >= copies || copies > BENCH_START_MAX_COPIES) {
    out->error = 1;
    return 1;
  }
  const char *fd = getenv(BENCH_START_FD_VARIABLE);
  g_fd = fd != NULL ? atoi(fd) : -1;
  out->id = BenchStartId(g_number);
  if (g_number == copies - 1) {
    out->subscriptions[6] = ~0ULL; /* the log class */
    out->wantsWrite = 1;
  }
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  Mark(BENCH_MARK_OPEN);
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  (void)out;
  if (BenchIsStartedLine(in)) Mark(BENCH_MARK_RUNNING);
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)out;
  if (in->code != IOCTL_IPC_PACKET || in->data.pointer == NULL || g_raise == NULL) return 0;
  void *copy = malloc(in->data.length);
  if (copy == NULL) return 0;
  memcpy(copy, in->data.pointer, in->data.length);
  BenchSendToSupervisor(g_raise, BenchStartId(g_number), copy, in->data.length);
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  (void)in;
  (void)out;
  Mark(BENCH_MARK_CLOSE);
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  Mark(BENCH_MARK_UNLOAD);
  return 0;
}
