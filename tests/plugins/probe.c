/*
 * probe: a configurable test plug-in, written in C99 against dvrcore_plugin.h
 * alone (which is what proves the C interface usable from C).
 *
 * Built twice: probe.so exports all eight entry points; probe_minimal.so
 * (PROBE_MINIMAL defined) exports Load only. Tests copy either under any file
 * name into a plug-in directory; each copy is a library of its own with its
 * own state.
 *
 * Behaviour file. At Load the probe finds its own file name (dladdr), takes
 * its stem (the name without its last extension: a.so -> a) and reads
 * <stem>.conf from the current working directory, which is the core's. One
 * key=value per line; blank lines and lines starting with '#' are skipped;
 * no spaces around '='. A missing file or key leaves the default (0 / empty).
 * Numbers go through strtoull with base 0, so 0x.. is hex and -1 wraps to the
 * all-ones value of the field it lands in.
 *
 *   id=N                 plug-in ID returned from Load
 *   sub0=N .. sub8=N     subscription masks, for class bits 0x1 0x2 0x4 0x8 0x10
 *                        0x20 0x40 0x80 0x400
 *   worker=N             wantsWorkerThread
 *   reader=N             wantsReader
 *   write=N              wantsWrite
 *   logdefault=N         logLevelDefault
 *   load_result=N   load_error=N      Load's result and error
 *   open_result=N                     Open's result
 *   close_result=N  close_error=N     Close's result and error
 *   unload_result=N unload_error=N    Unload's result and error
 *   write_result=N  write_error=N     Write's result and error
 *   retain=N                          Write sets retained to N
 *   ioctl_result=N  ioctl_error=N     IOCTL's result and error (codes 2 and 4)
 *   load_wait=FILE       Load returns only once FILE exists in the working directory
 *   close_wait=FILE      Close returns only once FILE exists
 *   log_level=N          level of the log lines that follow (default 0)
 *   log_source=N         source ID of the log lines that follow (0: the probe's id)
 *   load_log=TEXT        logs TEXT from inside Load (repeatable, in order)
 *   worker_log=TEXT      logs TEXT from the worker thread (repeatable, in order)
 * File waits give up after a minute, so a probe never holds a core for ever.
 *
 * Threads. The worker thread (IOCTL code 1) raises its worker_log lines, then
 * waits until Close has been called and returns. The reader thread (Read with
 * request 0) waits the same way; Read for a request returns at once.
 *
 * Trace. Every entry-point call appends one line to <stem>.trace in the
 * working directory, written whole and flushed before the call goes on:
 *   "<entry> thread=<tid> [key=value ...] [data=<text>]"
 * with entry one of load open close unload read write seek ioctl, and one
 * "raised" line per event the probe raised through the callback (with the
 * result the core returned). data is the payload up to its first zero byte
 * (at most 1024 bytes), with bytes outside printable ASCII and '\' written as
 * \xHH; it is always last and runs to the end of the line.
 *
 * Adding a behaviour: add a field to ProbeConfig, a line to kNumericKeys (for
 * a number) or to ApplyKey (for anything else), document it above, and use it
 * in the entry point.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#define PROBE_MAX_LOGS 16
#define PROBE_MAX_TEXT 1024
#define PROBE_MAX_NAME 256
#define PROBE_WAIT_LIMIT_MS 60000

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
  char load_wait[PROBE_MAX_NAME];
  char close_wait[PROBE_MAX_NAME];
  uint64_t log_level, log_source; /* in force for the log lines read next */
  ProbeLog load_logs[PROBE_MAX_LOGS];
  int load_log_count;
  ProbeLog worker_logs[PROBE_MAX_LOGS];
  int worker_log_count;
} ProbeConfig;

/* Written once by Load (main thread) before any other entry point or thread
 * of this plug-in runs; read-only afterwards. */
static ProbeConfig config;
static char stem[PROBE_MAX_NAME];
static PluginEventCallbackFn eventCallback;

static pthread_mutex_t traceMutex = PTHREAD_MUTEX_INITIALIZER; /* serialises trace appends */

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
  if (strcmp(key, "load_wait") == 0) CopyText(config.load_wait, sizeof config.load_wait, value);
  if (strcmp(key, "close_wait") == 0) CopyText(config.close_wait, sizeof config.close_wait, value);
  if (strcmp(key, "load_log") == 0) AddLog(config.load_logs, &config.load_log_count, value);
  if (strcmp(key, "worker_log") == 0) AddLog(config.worker_logs, &config.worker_log_count, value);
}

static void ReadConfig(void) {
  char path[PROBE_MAX_NAME + 8];
  char line[PROBE_MAX_TEXT + PROBE_MAX_NAME];
  FILE *file;
  snprintf(path, sizeof path, "%s.conf", stem);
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

/* The stem of this library's own file name. */
static void FindStem(void) {
  Dl_info info;
  const char *name = "probe";
  char *dot;
  if (dladdr((void *)&FindStem, &info) != 0 && info.dli_fname != NULL) {
    const char *slash = strrchr(info.dli_fname, '/');
    name = slash != NULL ? slash + 1 : info.dli_fname;
  }
  CopyText(stem, sizeof stem, name);
  dot = strrchr(stem, '.');
  if (dot != NULL && dot != stem) *dot = '\0';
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

static void WriteTraceLine(const char *line) {
  char path[PROBE_MAX_NAME + 8];
  FILE *file;
  snprintf(path, sizeof path, "%s.trace", stem);
  pthread_mutex_lock(&traceMutex);
  file = fopen(path, "a");
  if (file != NULL) {
    fputs(line, file);
    fputc('\n', file);
    fclose(file);
  }
  pthread_mutex_unlock(&traceMutex);
}

/* One trace line: entry, thread, then the formatted fields, then the payload if data is not NULL. */
static void Trace(const char *entry, const void *data, int32_t length, const char *format, ...) {
  char line[5 * PROBE_MAX_TEXT + 512];
  size_t used = (size_t)snprintf(line, sizeof line, "%s thread=%ld", entry, (long)syscall(SYS_gettid));
  if (format != NULL && format[0] != '\0') {
    va_list args;
    line[used++] = ' ';
    va_start(args, format);
    vsnprintf(line + used, sizeof line - used, format, args);
    va_end(args);
  }
  if (data != NULL) AppendData(line, sizeof line, data, length);
  WriteTraceLine(line);
}

static void SleepMs(long ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

/* Waits until the file exists in the working directory, for a minute at most. */
static void WaitForFile(const char *name) {
  struct stat status;
  long waited;
  if (name[0] == '\0') return;
  for (waited = 0; waited < PROBE_WAIT_LIMIT_MS && stat(name, &status) != 0; waited += 5) SleepMs(5);
}

static void RaiseLog(const ProbeLog *log) {
  _EventParmsIn in;
  _EventParmsOut out;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = (int32_t)strlen(log->text) + 1;
  in.data = (void *)log->text;
  in.source = log->source != 0 ? log->source : config.id;
  in.eventClass = EVENT_CLASS_LOG;
  in.eventType = EVENT_TYPE_HOST_LOG_TEXT;
  SetEventLevel(&in, log->level);
  out.size = sizeof out;
  out.version = 1;
  out.result = 0;
  eventCallback(&in, &out);
  Trace("raised", NULL, 0, "class=0x%llX type=0x%llX source=0x%llX level=%llu result=%d",
        (unsigned long long)in.eventClass, (unsigned long long)in.eventType, (unsigned long long)in.source,
        (unsigned long long)log->level, out.result);
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  int i;
  FindStem();
  ReadConfig();
  eventCallback = in->eventCallback;
  Trace("load", NULL, 0, "size=%u version=%u outsize=%u outversion=%u", in->size, in->version, out->size,
        out->version);
  for (i = 0; i < config.load_log_count; ++i) RaiseLog(&config.load_logs[i]);
  WaitForFile(config.load_wait);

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

static pthread_mutex_t closeMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t closeCondition = PTHREAD_COND_INITIALIZER; /* paired with closeMutex */
static int closeCalled;                                          /* guarded by closeMutex */

/* Worker and reader threads: returns once Close has been called. */
static void WaitForClose(void) {
  pthread_mutex_lock(&closeMutex);
  while (!closeCalled) pthread_cond_wait(&closeCondition, &closeMutex);
  pthread_mutex_unlock(&closeMutex);
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  Trace("unload", NULL, 0, "size=%u", in->size);
  out->error = (uint32_t)config.unload_error;
  return (int32_t)config.unload_result;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  Trace("open", NULL, 0, "size=%u outsize=%u", in->size, out->size);
  return (int32_t)config.open_result;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  Trace("close", NULL, 0, "size=%u", in->size);
  pthread_mutex_lock(&closeMutex);
  closeCalled = 1;
  pthread_cond_broadcast(&closeCondition);
  pthread_mutex_unlock(&closeMutex);
  WaitForFile(config.close_wait);
  out->error = (uint32_t)config.close_error;
  return (int32_t)config.close_result;
}

int32_t Read(_ReadParmsIn *in, _ReadParmsOut *out) {
  (void)out;
  Trace("read", in->data, in->length, "length=%d request=0x%llX", in->length, (unsigned long long)in->request);
  if (in->request == 0) WaitForClose(); /* the reader thread lives until Close */
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  Trace("write", in->data, in->length, "class=0x%llX type=0x%llX source=0x%llX request=0x%llX level=%llu length=%d",
        (unsigned long long)in->eventClass, (unsigned long long)in->eventType, (unsigned long long)in->source,
        (unsigned long long)in->request, (unsigned long long)in->params[EVENT_PARAMS_LEVEL], in->length);
  out->error = (uint32_t)config.write_error;
  out->retained = (uint32_t)config.retain;
  return (int32_t)config.write_result;
}

int32_t Seek(void *in, void *out) {
  (void)in;
  (void)out;
  Trace("seek", NULL, 0, "");
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  int i;
  if (in->code == IOCTL_WORKER_THREAD) {
    Trace("ioctl", NULL, 0, "code=%u datasize=%u", in->code, in->data.size);
    for (i = 0; i < config.worker_log_count; ++i) RaiseLog(&config.worker_logs[i]);
    WaitForClose();
    return 0;
  }
  if (in->code == IOCTL_IPC_PACKET && in->data.length >= IPC_HEADER_SIZE && in->data.pointer != NULL) {
    _IpcPacketHeader header;
    memcpy(&header, in->data.pointer, sizeof header);
    Trace("ioctl", (const char *)in->data.pointer + IPC_HEADER_SIZE, (int32_t)(in->data.length - IPC_HEADER_SIZE),
          "code=%u length=%u target=0x%X command=%u aux=%u", in->code, in->data.length, header.target,
          header.command, header.aux);
  } else {
    Trace("ioctl", in->data.pointer, (int32_t)in->data.length, "code=%u length=%u", in->code, in->data.length);
  }
  out->error = (uint32_t)config.ioctl_error;
  return (int32_t)config.ioctl_result;
}

#endif /* PROBE_MINIMAL */
