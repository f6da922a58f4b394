/*
 * pm_probe: the plug-in that the plug-in manager's tests load under many
 * names. Written in C to prove the binary interface from the C side.
 *
 * What it does is set by a text file beside it, named after the library with
 * ".conf" appended (a.so -> a.so.conf), one "key value" per line:
 *   id N              plug-in ID returned from Load (default 0x10000)
 *   load_result N     Load's result; load_error N its error word
 *   level N           logLevelDefault
 *   worker 1          ask for a worker thread; reader 1 for a reader thread
 *   write 1           ask for Write calls
 *   mask I N          subscription mask I (0..8)
 *   open_result N     Open's result
 *   close_result N    Close's result; close_error N its error word
 *   unload_result N   Unload's result; unload_error N its error word
 *   hold 0            the worker and reader return at once instead of
 *                     staying until Close
 *   read_linger_ms N  a request thread's Read stays until Close, then N ms more
 *   trace PATH        append one line per call to PATH: "<file> <what>"
 *   dump 1            trace the raw bytes of both records at every entry
 *   counter PATH      a file shared by all probes of a test holding one
 *                     64-bit counter (mapped shared)
 *   stress 1          the worker, while it stays, raises requests (class 0x4,
 *                     type 0x8, handle = round), log texts and level queries
 *                     in a loop and counts its rounds in the shared counter
 *   await N           Load returns only after the shared counter has grown by
 *                     N (proof that other plug-ins' threads ran meanwhile)
 *   release PATH      the file whose existence ends the two waits below
 *   close_hang 1      Close returns only once `release` exists
 *   worker_hang 1     the worker, once Close has been called, returns only
 *                     once `release` exists
 *   load_thread 1     Load starts a thread of its own that runs in this
 *                     library, waking every millisecond, until Unload stops
 *                     and joins it (traces "load thread end")
 * Waits are bounded (kLimitSeconds); a wait that runs out traces "timeout".
 *
 * Built with PROBE_ONLY_LOAD it exports Load alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

enum { kLimitSeconds = 20, kPathMax = 4096 };

typedef struct {
  uint64_t id;
  int32_t loadResult;
  uint32_t loadError;
  int32_t level;
  int worker, reader, write;
  uint64_t masks[EVENT_CLASS_BIT_COUNT];
  int32_t openResult, closeResult, unloadResult;
  uint32_t closeError, unloadError;
  int hold;
  long readLingerMs;
  int dump, stress, loadThread, closeHang, workerHang;
  uint64_t await;
  char trace[kPathMax];
  char counter[kPathMax];
  char release[kPathMax];
} Config;

static Config config;
static char fileName[256];
static PluginEventCallbackFn callback;
static uint64_t *sharedCounter;

static void Trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void Trace(const char *format, ...) {
  if (config.trace[0] == '\0') return;
  char line[4096];
  int n = snprintf(line, sizeof line, "%s ", fileName);
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, format, args);
  va_end(args);
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  /* One write per line on an O_APPEND descriptor: lines of concurrent probes never mix. */
  int fd = open(config.trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)n);
  (void)ignored;
  close(fd);
}

static void Hex(char *to, const void *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *b = bytes;
  for (size_t i = 0; i < size; ++i) {
    to[2 * i] = digits[b[i] >> 4];
    to[2 * i + 1] = digits[b[i] & 0xF];
  }
  to[2 * size] = '\0';
}

/* "<Entry> in=<hex> out=<hex>", the bytes as the core handed them over. */
static void Dump(const char *entry, const void *in, size_t inSize, const void *out, size_t outSize) {
  if (!config.dump) return;
  char inHex[2 * 256 + 1], outHex[2 * 256 + 1];
  Hex(inHex, in, inSize);
  Hex(outHex, out, outSize);
  Trace("%s in=%s out=%s", entry, inHex, outHex);
}

static void ReadConfig(void) {
  config.id = 0x10000;
  config.hold = 1;
  char path[kPathMax + 8];
  Dl_info self;
  if (dladdr((void *)&ReadConfig, &self) == 0 || self.dli_fname == NULL) return;
  const char *slash = strrchr(self.dli_fname, '/');
  snprintf(fileName, sizeof fileName, "%s", slash ? slash + 1 : self.dli_fname);
  snprintf(path, sizeof path, "%s.conf", self.dli_fname);
  FILE *file = fopen(path, "r");
  if (file == NULL) return;
  char key[64], value[kPathMax];
  while (fscanf(file, "%63s %4095s", key, value) == 2) {
    if (strcmp(key, "id") == 0) config.id = strtoull(value, NULL, 0);
    else if (strcmp(key, "load_result") == 0) config.loadResult = (int32_t)strtol(value, NULL, 0);
    else if (strcmp(key, "load_error") == 0) config.loadError = (uint32_t)strtoul(value, NULL, 0);
    else if (strcmp(key, "level") == 0) config.level = (int32_t)strtol(value, NULL, 0);
    else if (strcmp(key, "worker") == 0) config.worker = atoi(value);
    else if (strcmp(key, "reader") == 0) config.reader = atoi(value);
    else if (strcmp(key, "write") == 0) config.write = atoi(value);
    else if (strcmp(key, "mask") == 0) {
      char mask[64];
      int index = atoi(value);
      if (fscanf(file, "%63s", mask) == 1 && index >= 0 && index < EVENT_CLASS_BIT_COUNT)
        config.masks[index] = strtoull(mask, NULL, 0);
    } else if (strcmp(key, "open_result") == 0) config.openResult = (int32_t)strtol(value, NULL, 0);
    else if (strcmp(key, "close_result") == 0) config.closeResult = (int32_t)strtol(value, NULL, 0);
    else if (strcmp(key, "close_error") == 0) config.closeError = (uint32_t)strtoul(value, NULL, 0);
    else if (strcmp(key, "unload_result") == 0) config.unloadResult = (int32_t)strtol(value, NULL, 0);
    else if (strcmp(key, "unload_error") == 0) config.unloadError = (uint32_t)strtoul(value, NULL, 0);
    else if (strcmp(key, "hold") == 0) config.hold = atoi(value);
    else if (strcmp(key, "read_linger_ms") == 0) config.readLingerMs = strtol(value, NULL, 0);
    else if (strcmp(key, "trace") == 0) snprintf(config.trace, sizeof config.trace, "%s", value);
    else if (strcmp(key, "dump") == 0) config.dump = atoi(value);
    else if (strcmp(key, "counter") == 0) snprintf(config.counter, sizeof config.counter, "%s", value);
    else if (strcmp(key, "stress") == 0) config.stress = atoi(value);
    else if (strcmp(key, "await") == 0) config.await = strtoull(value, NULL, 0);
    else if (strcmp(key, "load_thread") == 0) config.loadThread = atoi(value);
    else if (strcmp(key, "release") == 0) snprintf(config.release, sizeof config.release, "%s", value);
    else if (strcmp(key, "close_hang") == 0) config.closeHang = atoi(value);
    else if (strcmp(key, "worker_hang") == 0) config.workerHang = atoi(value);
  }
  fclose(file);
}

static void MapCounter(void) {
  if (config.counter[0] == '\0') return;
  int fd = open(config.counter, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void *map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) sharedCounter = map;
  }
  close(fd);
}

static uint64_t CounterValue(void) { return sharedCounter ? __atomic_load_n(sharedCounter, __ATOMIC_SEQ_CST) : 0; }

static struct timespec Deadline(long seconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

static int Passed(const struct timespec *deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

static void Pause(long microseconds) {
  struct timespec t = {microseconds / 1000000, (microseconds % 1000000) * 1000};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

#ifndef PROBE_ONLY_LOAD
/* Blocks until the release file exists (bounded). */
static void WaitForRelease(const char *what) {
  struct timespec deadline = Deadline(kLimitSeconds);
  while (access(config.release, F_OK) != 0) {
    if (Passed(&deadline)) {
      Trace("timeout %s", what);
      return;
    }
    Pause(10000);
  }
}

/* Set by Close; the threads that stay until Close wait on it. */
static pthread_mutex_t closeMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closeCondition; /* on the monotonic clock, set up by Load */
static int closed;                    /* guarded by closeMutex */

/* pthread_cond_timedwait rather than pthread_cond_clockwait: sanitizer
 * runtimes intercept the former, and a thread blocked in an intercepted wait
 * still takes the signals that the core relies on. */
static void InitCloseCondition(void) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&closeCondition, &attributes);
  pthread_condattr_destroy(&attributes);
}
#endif

#ifndef PROBE_ONLY_LOAD
/* The thread that Load starts with load_thread 1: it runs this library's
 * code until Unload sets stopLoadThread, so a library closed before Unload
 * is called pulls the code from under it. */
static pthread_t loadThread;
static int loadThreadRunning;
static int stopLoadThread; /* atomic */

static void *RunLoadThread(void *unused) {
  (void)unused;
  struct timespec deadline = Deadline(kLimitSeconds);
  while (!__atomic_load_n(&stopLoadThread, __ATOMIC_SEQ_CST) && !Passed(&deadline)) Pause(1000);
  return NULL;
}
#endif

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  _LoadParmsIn inCopy = *in;
  _LoadParmsOut outCopy = *out;
  ReadConfig();
  Dump("Load", &inCopy, sizeof inCopy, &outCopy, sizeof outCopy);
  Trace("Load");
  callback = in->eventCallback;

  MapCounter();
#ifndef PROBE_ONLY_LOAD
  InitCloseCondition();
  if (config.loadThread) loadThreadRunning = pthread_create(&loadThread, NULL, RunLoadThread, NULL) == 0;
#endif

  if (config.await) {
    uint64_t target = CounterValue() + config.await;
    struct timespec deadline = Deadline(kLimitSeconds);
    while (CounterValue() < target) {
      if (Passed(&deadline)) {
        Trace("timeout await");
        break;
      }
      Pause(100);
    }
  }

  out->id = config.id;
  memcpy(out->subscriptions, config.masks, sizeof config.masks);
  out->wantsWorkerThread = (uint8_t)config.worker;
  out->wantsReader = (uint8_t)config.reader;
  out->wantsWrite = (uint8_t)config.write;
  out->error = config.loadError;
  out->logLevelDefault = config.level;
  return config.loadResult;
}

#ifndef PROBE_ONLY_LOAD


static int IsClosed(void) {
  pthread_mutex_lock(&closeMutex);
  int value = closed;
  pthread_mutex_unlock(&closeMutex);
  return value;
}

/* Blocks until Close has been called; 0 when the time limit ran out first. */
static int WaitForClose(void) {
  struct timespec deadline = Deadline(kLimitSeconds);
  int result = 0;
  pthread_mutex_lock(&closeMutex);
  while (!closed && result == 0) result = pthread_cond_timedwait(&closeCondition, &closeMutex, &deadline);
  int value = closed;
  pthread_mutex_unlock(&closeMutex);
  return value;
}

static void Raise(uint64_t source, uint64_t request, uint64_t eventClass, uint64_t eventType, uint64_t level,
                  const char *text) {
  _EventParmsIn event;
  memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = source;
  event.request = request;
  event.eventClass = eventClass;
  event.eventType = eventType;
  SetEventLevel(&event, level);
  if (text != NULL) {
    event.data = (void *)text;
    event.length = (int32_t)strlen(text) + 1;
  }
  _EventParmsOut out = {sizeof out, 1, 0};
  callback(&event, &out);
}

/* The stress round: a request (walks the plug-in table), a log text and a level query. */
static void StressUntilClosed(void) {
  struct timespec deadline = Deadline(kLimitSeconds);
  unsigned long round = 0;
  while (!IsClosed()) {
    if (Passed(&deadline)) {
      Trace("timeout stress");
      return;
    }
    char text[64];
    snprintf(text, sizeof text, "stress round %lu", ++round);
    Raise(0, round, EVENT_CLASS_4, 0x8, 0, text);
    Raise(config.id, 0, EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, 0, text);
    Raise(config.id, 0, EVENT_CLASS_LOG, EVENT_TYPE_QUERY_LEVEL, 0, NULL);
    if (sharedCounter) __atomic_add_fetch(sharedCounter, 1, __ATOMIC_SEQ_CST);
    Pause(200); /* paces the requests, which may start threads */
  }
}

/* A worker or reader thread's stay in the plug-in. */
static void Stay(const char *what) {
  Trace("%s begin", what);
  if (config.hold) {
    if (config.stress && strcmp(what, "worker") == 0) StressUntilClosed();
    if (!WaitForClose()) Trace("timeout %s", what);
    if (config.workerHang && strcmp(what, "worker") == 0) WaitForRelease("worker hang");
  }
  Trace("%s end", what);
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  Dump("Open", in, sizeof *in, out, sizeof *out);
  Trace("Open");
  return config.openResult;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  Dump("Close", in, sizeof *in, out, sizeof *out);
  Trace("Close");
  pthread_mutex_lock(&closeMutex);
  closed = 1;
  pthread_cond_broadcast(&closeCondition);
  pthread_mutex_unlock(&closeMutex);
  if (config.closeHang) WaitForRelease("close hang");
  out->error = config.closeError;
  return config.closeResult;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  Dump("Unload", in, sizeof *in, out, sizeof *out);
  Trace("Unload");
  if (loadThreadRunning) {
    __atomic_store_n(&stopLoadThread, 1, __ATOMIC_SEQ_CST);
    pthread_join(loadThread, NULL);
    loadThreadRunning = 0;
    Trace("load thread end");
  }
  if (sharedCounter) munmap(sharedCounter, sizeof(uint64_t));
  out->error = config.unloadError;
  return config.unloadResult;
}

int32_t Read(_ReadParmsIn *in, _ReadParmsOut *out) {
  if (in->request == 0) {
    Dump("Read", in, sizeof *in, out, sizeof *out);
    Stay("reader");
    return 0;
  }
  /* A request thread's call. */
  Trace("request %lu begin", (unsigned long)in->request);
  if (config.readLingerMs > 0) {
    if (!WaitForClose()) Trace("timeout request");
    Pause(config.readLingerMs * 1000);
  }
  Trace("request %lu end", (unsigned long)in->request);
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  (void)out;
  Trace("Write class 0x%lx", (unsigned long)in->eventClass);
  return 0;
}

int32_t Seek(void *in, void *out) {
  (void)in;
  (void)out;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  Dump("IOCTL", in, sizeof *in, out, sizeof *out);
  Trace("IOCTL %u", in->code);
  if (in->code == IOCTL_WORKER_THREAD) Stay("worker");
  return 0;
}

#endif /* PROBE_ONLY_LOAD */
