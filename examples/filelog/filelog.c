/*
 * filelog - a sample dvrcore plug-in, in plain C: it appends every log record
 * that reaches it to a file in the core's working directory, one line per
 * record, and rotates the file by size.
 *
 * What it shows:
 *   - choosing an ID (and with it a plug-in index) and returning it from Load;
 *   - subscribing to log records with a mask that contains the delivery key of
 *     the core's log texts, and asking for Write calls;
 *   - reading a delivered record in Write without keeping its buffer;
 *   - logging a problem through the core without looping on one's own lines.
 *
 * A line looks like
 *     2024-05-01 12:34:56.789  25 80000000 successfully started core version 19.12.6.0
 * that is: the UTC time of arrival, the record's level, the raiser's source ID
 * in hexadecimal (a plug-in cannot see the core's table of source names), and
 * the text with any line breaks turned into spaces.
 *
 * Settings come from filelog.xml in the working directory, all optional:
 *     <FileLog Path="dvrcore.log" MaxBytes="1048576" Keep="3"/>
 * Path is the log file; when a line would take it past MaxBytes it is renamed
 * to Path.1 (Path.1 to Path.2, and so on, up to Path.<Keep>; the oldest goes)
 * and a new file is started. Keep="0" keeps no old files.
 *
 * Threads: the core calls Load, Open, Write, Close and Unload on its main
 * thread only, and IOCTL on the main and I/O threads; the state below is
 * touched by the main-thread calls alone, so it needs no lock. Writing in
 * Write is the simple choice: the broadcast loop waits while we write, which is
 * fine for a log file (a plug-in with slow output would queue the texts and
 * write them on a thread of its own, as the recorder sample does with frames).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"

/* Bits 16-27 of the ID are the plug-in index (here 0x20 = 32): it selects the
 * log-level slot and routes supervisor packets. The ID must be unique. */
#define FILELOG_ID 0x00200000ULL

/* The mask for log records: the delivery key of the core's log texts. Type
 * word 0x1000002 has bits 1 and 24; the key keeps bits 0-23 and moves bits
 * 24-62 up by one, giving bits 1 and 25 (0x2000002). */
#define FILELOG_LOG_MASK EVENT_DELIVERY_KEY(EVENT_TYPE_HOST_LOG_TEXT)

#define SETTINGS_FILE      "filelog.xml"
#define SETTINGS_MAX_BYTES 65536
#define PATH_MAX_BYTES     512

/* Main thread only (see the header comment). */
static PluginEventCallbackFn g_callback;
static char g_path[PATH_MAX_BYTES] = "dvrcore.log";
static long g_maxBytes = 1048576;
static int g_keep = 3;
static FILE *g_file;
static long g_fileBytes;
static int g_openFailed; /* the level-50 line has been raised for this failure */

/* --- settings ------------------------------------------------------------ */

/* Copies the value of attribute `name` of the element that starts at the
 * first "<FileLog" in `xml` into `value` (at most `size` - 1 bytes). A
 * deliberately tiny parser: quoted values, no entities. */
static int find_attribute(const char *xml, const char *name, char *value, size_t size) {
  const char *p = strstr(xml, "<FileLog");
  size_t nameLength = strlen(name);
  if (p == NULL) return 0;
  p += strlen("<FileLog");
  while (*p != '\0' && *p != '>') {
    const char *end;
    char quote;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (strncmp(p, name, nameLength) == 0 && p[nameLength] == '=') {
      p += nameLength + 1;
      quote = *p;
      if (quote != '"' && quote != '\'') return 0;
      end = strchr(p + 1, quote);
      if (end == NULL || (size_t)(end - p - 1) >= size) return 0;
      memcpy(value, p + 1, (size_t)(end - p - 1));
      value[end - p - 1] = '\0';
      return 1;
    }
    /* Skip this attribute: its name, '=', and its quoted value. */
    while (*p != '\0' && *p != '=' && *p != '>') ++p;
    if (*p != '=') break;
    quote = *++p;
    if (quote != '"' && quote != '\'') break;
    end = strchr(p + 1, quote);
    if (end == NULL) break;
    p = end + 1;
  }
  return 0;
}

/* Reads filelog.xml if it exists; anything absent or unusable keeps its default. */
static void read_settings(void) {
  char xml[SETTINGS_MAX_BYTES];
  char value[PATH_MAX_BYTES];
  size_t n;
  FILE *f = fopen(SETTINGS_FILE, "r");
  if (f == NULL) return;
  n = fread(xml, 1, sizeof xml - 1, f);
  fclose(f);
  xml[n] = '\0';

  if (find_attribute(xml, "Path", value, sizeof value) && value[0] != '\0') {
    strcpy(g_path, value);
  }
  if (find_attribute(xml, "MaxBytes", value, sizeof value)) {
    long v = strtol(value, NULL, 10);
    if (v > 0) g_maxBytes = v;
  }
  if (find_attribute(xml, "Keep", value, sizeof value)) {
    long v = strtol(value, NULL, 10);
    if (v >= 0 && v <= 99) g_keep = (int)v;
  }
}

/* --- the log file -------------------------------------------------------- */

/* Opens the log file for appending. On failure raises one level-50 line and
 * stays quiet until an open succeeds again: our own line comes back to us
 * through Write, and a line per failed attempt would feed itself for ever. */
static int open_log(void) {
  g_file = fopen(g_path, "a");
  if (g_file == NULL) {
    if (!g_openFailed) {
      g_openFailed = 1;
      dvrcore_log(g_callback, FILELOG_ID, 50, "filelog: cannot open log file '%s': %s", g_path, strerror(errno));
    }
    return 0;
  }
  g_openFailed = 0;
  fseek(g_file, 0, SEEK_END);
  g_fileBytes = ftell(g_file);
  if (g_fileBytes < 0) g_fileBytes = 0;
  return 1;
}

/* Path.<n-1> -> Path.<n>, ..., Path -> Path.1; with Keep 0 the file just goes. */
static void rotate_log(void) {
  char from[PATH_MAX_BYTES + 16]; /* room for ".<n>" with any int */
  char to[PATH_MAX_BYTES + 16];
  int n;
  fclose(g_file);
  g_file = NULL;
  if (g_keep == 0) {
    remove(g_path);
  } else {
    snprintf(to, sizeof to, "%s.%d", g_path, g_keep);
    remove(to); /* the oldest one goes */
    for (n = g_keep - 1; n >= 1; --n) {
      snprintf(from, sizeof from, "%s.%d", g_path, n);
      snprintf(to, sizeof to, "%s.%d", g_path, n + 1);
      rename(from, to); /* missing older files are fine */
    }
    snprintf(to, sizeof to, "%s.1", g_path);
    rename(g_path, to);
  }
  open_log();
}

/* Appends one line for a log record. */
static void write_line(uint64_t level, uint64_t source, const char *text, size_t textLength) {
  char line[64 + DVRCORE_LOG_MAX_TEXT + 1];
  struct timespec now;
  struct tm utc;
  int head;
  size_t i, lineLength;

  if (g_file == NULL && !open_log()) return;

  clock_gettime(CLOCK_REALTIME, &now);
  gmtime_r(&now.tv_sec, &utc);
  head = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %3llu %08llX ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000L,
                  (unsigned long long)level, (unsigned long long)source);
  if (head < 0 || (size_t)head >= sizeof line) return;
  lineLength = (size_t)head;
  /* One record, one line: the text is cut to what fits, breaks become spaces. */
  for (i = 0; i < textLength && lineLength < sizeof line - 2; ++i) {
    char c = text[i];
    line[lineLength++] = (c == '\n' || c == '\r') ? ' ' : c;
  }
  line[lineLength++] = '\n';

  if (g_fileBytes > 0 && g_fileBytes + (long)lineLength > g_maxBytes) {
    rotate_log();
    if (g_file == NULL) return;
  }
  if (fwrite(line, 1, lineLength, g_file) == lineLength) {
    g_fileBytes += (long)lineLength;
  }
  fflush(g_file); /* a crash or a kill must not cost the last lines */
}

/* --- entry points -------------------------------------------------------- */

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  /* The core zeroed *out and set its header; fill in only what we need. */
  g_callback = in->eventCallback;
  out->id = FILELOG_ID;
  out->subscriptions[SUBSCRIPTION_CLASS_LOG] = FILELOG_LOG_MASK;
  out->wantsWrite = 1;
  out->logLevelDefault = 0; /* 0: no default level of our own */
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  read_settings();
  open_log(); /* a failure is reported and retried on the next record */
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  const char *text;
  (void)out; /* retained stays 0: we are done with in->data when we return */
  if ((in->eventClass & EVENT_CLASS_LOG) == 0 || in->data == NULL || in->length <= 0) return 0;
  /* The text's length includes its terminating zero byte; never trust that it
   * is there: read at most `length` bytes. */
  text = (const char *)in->data;
  write_line(in->params[EVENT_PARAMS_LEVEL], in->source, text, strnlen(text, (size_t)in->length));
  return 0;
}

/* Every plug-in receives the configuration documents (code 2) and may receive
 * supervisor packets (code 4); filelog has no use for either. */
int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  (void)in;
  (void)out;
  if (g_file != NULL) fclose(g_file);
  g_file = NULL;
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  g_callback = NULL;
  return 0;
}
