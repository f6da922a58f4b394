/*
 * probe: the configurable test plug-in that in-process and integration tests
 * load under many file names, written in C99 against dvrcore_plugin.h alone
 * (which is what proves the C interface usable from C).
 *
 * Built twice: probe.so exports all eight entry points; probe_minimal.so
 * (PROBE_MINIMAL defined) exports Load alone. Tests copy either under any file
 * name into a plug-in directory; each copy is a library of its own with its
 * own state.
 *
 * Configuration. At Load the probe finds its own path (dladdr) and reads the
 * file beside it named after it with ".conf" appended (a.so -> a.so.conf), so
 * two copies of one name in the two plug-in directories each have their own.
 * One key=value per line; blank lines and lines starting with '#' are
 * skipped; no spaces around '='. A missing file or key leaves the default
 * (0 / empty, except where said). Numbers go through strtoull with base 0, so
 * 0x.. is hex and -1 wraps to the all-ones value of the field it lands in.
 *
 *   id=N                 plug-in ID returned from Load (default 0x10000)
 *   sub0=N .. sub8=N     subscription masks, for class bits 0x1 0x2 0x4 0x8 0x10
 *                        0x20 0x40 0x80 0x400
 *   worker=N  reader=N  write=N       wantsWorkerThread, wantsReader, wantsWrite
 *   logdefault=N                      logLevelDefault
 *   load_result=N   load_error=N      Load's result and error
 *   open_result=N                     Open's result
 *   close_result=N  close_error=N     Close's result and error
 *   unload_result=N unload_error=N    Unload's result and error
 *   write_result=N  write_error=N     Write's result and error
 *   retain=N                          Write sets retained to N
 *   ioctl_result=N  ioctl_error=N     IOCTL's result and error (other than
 *                                     the worker thread's call)
 *   hold=0               the worker and reader return at once instead of
 *                        staying until Close (default 1)
 *   read_linger_ms=N     a request thread's Read stays until Close, then N ms more
 *   release=FILE         the file (absolute, or relative to the working
 *                        directory) whose existence ends the hangs below
 *   load_hang=1          Load returns only once `release` exists
 *   close_hang=1         Close returns only once `release` exists
 *   worker_hang=1        the worker, once Close has been called, returns only
 *                        once `release` exists
 *   load_thread=1        Load starts a thread of its own that runs in this
 *                        library, waking every millisecond, until Unload
 *                        stops and joins it (traces "load thread end")
 *   log_level=N          level of the log lines that follow (default 0)
 *   log_source=N         source ID of the log lines that follow (0: the probe's id)
 *   load_log=TEXT        logs TEXT from inside Load (repeatable, in order)
 *   worker_log=TEXT      logs TEXT from the worker thread (repeatable, in order)
 *   counter=FILE         a file shared by all probes of a test holding one
 *                        64-bit counter (mapped shared)
 *   stress=1             the worker, while it stays, raises requests (class
 *                        0x4, type 0x8, handle = round), log texts and level
 *                        queries in a loop and counts its rounds in the counter
 *   await=N              Load returns only after the shared counter has grown
 *                        by N (proof that other plug-ins' threads ran meanwhile)
 *   dump=1               trace the raw bytes of both records at every entry
 *   trace=FILE           append one line per call to FILE (below)
 * Every wait is bounded (PROBE_LIMIT_SECONDS); one that runs out traces
 * "timeout <what>", so a probe never holds a core for ever.
 *
 * Threads. The worker thread (IOCTL code 1) raises its worker_log lines, then
 * stays until Close has been called; the reader thread (Read with request 0)
 * stays the same way; Read for a request returns at once unless it lingers.
 *
 * Trace. Each line is "<file name> <what>", written whole by one write() on
 * an O_APPEND descriptor, so the probes of one test can share one file and
 * its order is the order of the calls across plug-ins. <what> is one of
 *   Load  Open  Close  Unload  "IOCTL <code>"
 *   "worker begin" / "worker end"  "reader begin" / "reader end"
 *   "request <handle> begin" / "request <handle> end"
 *   "Write class=0x.. type=0x.. source=0x.. request=0x.. level=N length=N data=<text>"
 *   "<Entry> in=<hex> out=<hex>" (dump=1)  "load thread end"  "timeout <what>"
 * data is the payload up to its first zero byte (at most 1024 bytes), with
 * bytes outside printable ASCII and '\' written as \xHH; it is always last
 * and runs to the end of the line.
 *
 * Adding a behaviour: add a field to ProbeConfig, a line to kNumericKeys (for
 * a number) or to ApplyKey (for anything else), document it above, and use it
 * in the entry point.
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

#define PROBE_MAX_LOGS      16
#define PROBE_MAX_TEXT      1024
#define PROBE_MAX_PATH      4096
#define PROBE_LIMIT_SECONDS 60

typedef struct ProbeLog {
  uint64_t level;
  uint64_t source; /* 0: the probe's id */
  char text[PROBE_MAX_TEXT];
} ProbeLog;

typedef struct ProbeConfig {
  uint64_t id;
  uint64_t sub[EVENT_CLASS_BIT_COUNT];
  uint64_t worker, reader, write, logdefault;
  uint64_t load_result, load_error, open_result, close_result, close_error;
  uint64_t unload_result, unload_error, write_result, write_error, retain;
  uint64_t ioctl_result, ioctl_error;
  uint64_t hold, read_linger_ms, load_hang, close_hang, worker_hang, load_thread;
  uint64_t stress, await, dump;
  uint64_t log_level, log_source; /* in force for the log lines read next */
  char release[PROBE_MAX_PATH];
  char counter[PROBE_MAX_PATH];
  char trace[PROBE_MAX_PATH];
  ProbeLog load_logs[PROBE_MAX_LOGS];
  int load_log_count;
  ProbeLog worker_logs[PROBE_MAX_LOGS];
  int worker_log_count;
} ProbeConfig;

/* Written once by Load (main thread) before any other entry point or thread
 * of this plug-in runs; read-only afterwards. */
static ProbeConfig config;
static char fileName[256];
static PluginEventCallbackFn eventCallback;
static uint64_t *sharedCounter;

static const struct {
  const char *key;
  uint64_t *value;
} kNumericKeys[] = {
    {"id", &config.id},
    {"sub0", &config.sub[0]},
    {"sub1", &config.sub[1]},
    {"sub2", &config.sub[2]},
    {"sub3", &config.sub[3]},
    {"sub4", &config.sub[4]},
    {"sub5", &config.sub[5]},
    {"sub6", &config.sub[6]},
    {"sub7", &config.sub[7]},
    {"sub8", &config.sub[8]},
    {"worker", &config.worker},
    {"reader", &config.reader},
    {"write", &config.write},
    {"logdefault", &config.logdefault},
    {"load_result", &config.load_result},
    {"load_error", &config.load_error},
    {"open_result", &config.open_result},
    {"close_result", &config.close_result},
    {"close_error", &config.close_error},
    {"unload_result", &config.unload_result},
    {"unload_error", &config.unload_error},
    {"write_result", &config.write_result},
    {"write_error", &config.write_error},
    {"retain", &config.retain},
    {"ioctl_result", &config.ioctl_result},
    {"ioctl_error", &config.ioctl_error},
    {"hold", &config.hold},
    {"read_linger_ms", &config.read_linger_ms},
    {"load_hang", &config.load_hang},
    {"close_hang", &config.close_hang},
    {"worker_hang", &config.worker_hang},
    {"load_thread", &config.load_thread},
    {"stress", &config.stress},
    {"await", &config.await},
    {"dump", &config.dump},
    {"log_level", &config.log_level},
    {"log_source", &config.log_source},
};

static void CopyText(char *target, size_t size, const char *text) {
  strncpy(target, text, size - 1);
  target[size - 1] = '\0';
}

static void AddLog(ProbeLog *logs, int *count, const char *text) {
  if (*count >= PROBE_MAX_LOGS) return;
  logs[*count].level = config.log_level;
  logs[*count].source = config.log_source;
  CopyText(logs[*count].text, sizeof logs[*count].text, text);
  ++*count;
}

static void ApplyKey(const char *key, const char *value) {
  size_t i;
  for (i = 0; i < sizeof kNumericKeys / sizeof kNumericKeys[0]; ++i) {
    if (strcmp(key, kNumericKeys[i].key) == 0) {
      *kNumericKeys[i].value = strtoull(value, NULL, 0);
      return;
    }
  }
  if (strcmp(key, "release") == 0) CopyText(config.release, sizeof config.release, value);
  if (strcmp(key, "counter") == 0) CopyText(config.counter, sizeof config.counter, value);
  if (strcmp(key, "trace") == 0) CopyText(config.trace, sizeof config.trace, value);
  if (strcmp(key, "load_log") == 0) AddLog(config.load_logs, &config.load_log_count, value);
  if (strcmp(key, "worker_log") == 0) AddLog(config.worker_logs, &config.worker_log_count, value);
}

/* Finds this library's own path, keeps its file name, and reads <path>.conf. */
static void ReadConfig(void) {
  char path[PROBE_MAX_PATH + 8];
  char line[PROBE_MAX_TEXT + PROBE_MAX_PATH];
  Dl_info self;
  const char *slash;
  FILE *file;
  config.id = 0x10000;
  config.hold = 1;
  if (dladdr((void *)&ReadConfig, &self) == 0 || self.dli_fname == NULL) return;
  slash = strrchr(self.dli_fname, '/');
  CopyText(fileName, sizeof fileName, slash != NULL ? slash + 1 : self.dli_fname);
  snprintf(path, sizeof path, "%s.conf", self.dli_fname);
  file = fopen(path, "r");
  if (file == NULL) return;
  while (fgets(line, sizeof line, file) != NULL) {
    char *equals;
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '#' || line[0] == '\0') continue;
    equals = strchr(line, '=');
    if (equals == NULL) continue;
    *equals = '\0';
    ApplyKey(line, equals + 1);
  }
  fclose(file);
}

/* Appends " data=<escaped text>" for length bytes at data, up to the first zero byte. */
static void AppendData(char *line, size_t size, const void *data, int32_t length) {
  const unsigned char *bytes = (const unsigned char *)data;
  size_t used = strlen(line);
  int32_t i;
  used += (size_t)snprintf(line + used, size - used, " data=");
  for (i = 0; bytes != NULL && i < length && i < PROBE_MAX_TEXT && bytes[i] != 0 && used + 5 < size; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
      line[used++] = (char)bytes[i];
      line[used] = '\0';
    } else {
      used += (size_t)snprintf(line + used, size - used, "\\x%02X", bytes[i]);
    }
  }
}

/* One trace line: the file name, the formatted text, then the payload if data is not NULL. */
static void TraceData(const void *data, int32_t length, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void TraceData(const void *data, int32_t length, const char *format, ...) {
  char line[5 * PROBE_MAX_TEXT + 512];
  size_t used;
  va_list args;
  int fd;
  ssize_t ignored;
  if (config.trace[0] == '\0') return;
  used = (size_t)snprintf(line, sizeof line, "%s ", fileName);
  va_start(args, format);
  vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  if (data != NULL) AppendData(line, sizeof line, data, length);
  used = strlen(line);
  if (used > sizeof line - 2) used = sizeof line - 2;
  line[used++] = '\n';
  /* One write per line on an O_APPEND descriptor: lines of concurrent probes never mix. */
  fd = open(config.trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ignored = write(fd, line, used);
  (void)ignored;
  close(fd);
}
#define Trace(...) TraceData(NULL, 0, __VA_ARGS__)

static void Hex(char *to, const void *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *b = bytes;
  size_t i;
  for (i = 0; i < size; ++i) {
    to[2 * i] = digits[b[i] >> 4];
    to[2 * i + 1] = digits[b[i] & 0xF];
  }
  to[2 * size] = '\0';
}

/* "<Entry> in=<hex> out=<hex>", the bytes as the core handed them over. */
static void Dump(const char *entry, const void *in, size_t inSize, const void *out, size_t outSize) {
  char inHex[2 * 256 + 1], outHex[2 * 256 + 1];
  if (!config.dump) return;
  Hex(inHex, in, inSize);
  Hex(outHex, out, outSize);
  Trace("%s in=%s out=%s", entry, inHex, outHex);
}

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
  struct timespec t;
  t.tv_sec = microseconds / 1000000;
  t.tv_nsec = (microseconds % 1000000) * 1000;
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

/* Blocks until the release file exists (bounded). */
static void WaitForRelease(const char *what) {
  struct timespec deadline = Deadline(PROBE_LIMIT_SECONDS);
  while (access(config.release, F_OK) != 0) {
    if (Passed(&deadline)) {
      Trace("timeout %s", what);
      return;
    }
    Pause(5000);
  }
}

static void MapCounter(void) {
  int fd;
  if (config.counter[0] == '\0') return;
  fd = open(config.counter, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void *map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) sharedCounter = map;
  }
  close(fd);
}

static uint64_t CounterValue(void) { return sharedCounter ? __atomic_load_n(sharedCounter, __ATOMIC_SEQ_CST) : 0; }

static void Raise(uint64_t source, uint64_t request, uint64_t eventClass, uint64_t eventType, uint64_t level,
                  const char *text) {
  _EventParmsIn event;
  _EventParmsOut out;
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
  out.size = sizeof out;
  out.version = 1;
  out.result = 0;
  eventCallback(&event, &out);
}

static void RaiseLog(const ProbeLog *log) {
  Raise(log->source != 0 ? log->source : config.id, 0, EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, log->level,
        log->text);
}

#ifndef PROBE_MINIMAL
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

/* The thread that Load starts with load_thread=1: it runs this library's
 * code until Unload sets stopLoadThread, so a library closed before Unload
 * is called pulls the code from under it. */
static pthread_t loadThread;
static int loadThreadRunning;
static int stopLoadThread; /* atomic */

static void *RunLoadThread(void *unused) {
  struct timespec deadline = Deadline(PROBE_LIMIT_SECONDS);
  (void)unused;
  while (!__atomic_load_n(&stopLoadThread, __ATOMIC_SEQ_CST) && !Passed(&deadline)) Pause(1000);
  return NULL;
}
#endif /* PROBE_MINIMAL */

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  _LoadParmsIn inCopy = *in;
  _LoadParmsOut outCopy = *out;
  int i;
  ReadConfig();
  Dump("Load", &inCopy, sizeof inCopy, &outCopy, sizeof outCopy);
  Trace("Load");
  eventCallback = in->eventCallback;

  MapCounter();
#ifndef PROBE_MINIMAL
  InitCloseCondition();
  if (config.load_thread) loadThreadRunning = pthread_create(&loadThread, NULL, RunLoadThread, NULL) == 0;
#endif
  for (i = 0; i < config.load_log_count; ++i) RaiseLog(&config.load_logs[i]);
  if (config.load_hang) WaitForRelease("load hang");

  if (config.await) {
    uint64_t target = CounterValue() + config.await;
    struct timespec deadline = Deadline(PROBE_LIMIT_SECONDS);
    while (CounterValue() < target) {
      if (Passed(&deadline)) {
        Trace("timeout await");
        break;
      }
      Pause(100);
    }
  }

  out->id = config.id;
  for (i = 0; i < EVENT_CLASS_BIT_COUNT; ++i) out->subscriptions[i] = config.sub[i];
  out->wantsWorkerThread = (uint8_t)config.worker;
  out->wantsReader = (uint8_t)config.reader;
  out->wantsWrite = (uint8_t)config.write;
  out->error = (uint32_t)config.load_error;
  out->logLevelDefault = (int32_t)config.logdefault;
  return (int32_t)config.load_result;
}

#ifndef PROBE_MINIMAL

static int IsClosed(void) {
  int value;
  pthread_mutex_lock(&closeMutex);
  value = closed;
  pthread_mutex_unlock(&closeMutex);
  return value;
}

/* Blocks until Close has been called; 0 when the time limit ran out first. */
static int WaitForClose(void) {
  struct timespec deadline = Deadline(PROBE_LIMIT_SECONDS);
  int result = 0;
  int value;
  pthread_mutex_lock(&closeMutex);
  while (!closed && result == 0) result = pthread_cond_timedwait(&closeCondition, &closeMutex, &deadline);
  value = closed;
  pthread_mutex_unlock(&closeMutex);
  return value;
}

/* The stress round: a request (walks the plug-in table), a log text and a level query. */
static void StressUntilClosed(void) {
  struct timespec deadline = Deadline(PROBE_LIMIT_SECONDS);
  unsigned long round = 0;
  while (!IsClosed()) {
    char text[64];
    if (Passed(&deadline)) {
      Trace("timeout stress");
      return;
    }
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
  const int worker = strcmp(what, "worker") == 0;
  int i;
  Trace("%s begin", what);
  if (worker) {
    for (i = 0; i < config.worker_log_count; ++i) RaiseLog(&config.worker_logs[i]);
  }
  if (config.hold) {
    if (config.stress && worker) StressUntilClosed();
    if (!WaitForClose()) Trace("timeout %s", what);
    if (config.worker_hang && worker) WaitForRelease("worker hang");
  }
  Trace("%s end", what);
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  Dump("Open", in, sizeof *in, out, sizeof *out);
  Trace("Open");
  return (int32_t)config.open_result;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  Dump("Close", in, sizeof *in, out, sizeof *out);
  Trace("Close");
  pthread_mutex_lock(&closeMutex);
  closed = 1;
  pthread_cond_broadcast(&closeCondition);
  pthread_mutex_unlock(&closeMutex);
  if (config.close_hang) WaitForRelease("close hang");
  out->error = (uint32_t)config.close_error;
  return (int32_t)config.close_result;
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
  out->error = (uint32_t)config.unload_error;
  return (int32_t)config.unload_result;
}

int32_t Read(_ReadParmsIn *in, _ReadParmsOut *out) {
  if (in->request == 0) {
    Dump("Read", in, sizeof *in, out, sizeof *out);
    Stay("reader");
    return 0;
  }
  /* A request thread's call. */
  Trace("request %lu begin", (unsigned long)in->request);
  if (config.read_linger_ms > 0) {
    if (!WaitForClose()) Trace("timeout request");
    Pause((long)config.read_linger_ms * 1000);
  }
  Trace("request %lu end", (unsigned long)in->request);
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  TraceData(in->data, in->length, "Write class=0x%llX type=0x%llX source=0x%llX request=0x%llX level=%llu length=%d",
            (unsigned long long)in->eventClass, (unsigned long long)in->eventType, (unsigned long long)in->source,
            (unsigned long long)in->request, (unsigned long long)in->params[EVENT_PARAMS_LEVEL], in->length);
  out->error = (uint32_t)config.write_error;
  out->retained = (uint32_t)config.retain;
  return (int32_t)config.write_result;
}

int32_t Seek(void *in, void *out) {
  (void)in;
  (void)out;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  Dump("IOCTL", in, sizeof *in, out, sizeof *out);
  Trace("IOCTL %u", in->code);
  if (in->code == IOCTL_WORKER_THREAD) {
    Stay("worker");
    return 0;
  }
  out->error = (uint32_t)config.ioctl_error;
  return (int32_t)config.ioctl_result;
}

#endif /* PROBE_MINIMAL */
