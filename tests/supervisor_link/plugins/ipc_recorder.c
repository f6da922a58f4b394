/*
 * ipc_recorder: the supervisor-link test plug-in, in C99 against
 * dvrcore_plugin.h alone. Every packet that reaches its IOCTL is logged as
 * one console line (level 0, printed by the core, never broadcast):
 *
 *   "ipcrec <name> packet length=L target=0xT command=C aux=A opened=O payload=P"
 *
 * with O 1 once Open has been called, and P the payload with bytes outside
 * printable ASCII shown as '.', cut to 200 characters. Some commands make it
 * send messages to the supervisor (ipc_recorder.h). Close logs
 *
 *   "ipcrec <name> close mono=N"
 *
 * with N the CLOCK_MONOTONIC time of the call in nanoseconds.
 *
 * Built twice, with RECORDER_ID and RECORDER_NAME: the recorder (0x310001)
 * and its twin (0x310002), which share the plug-in index.
 *
 * Threads: IOCTL runs on the core's I/O service thread, Open and Close on its
 * main thread; `opened` is the only state they share (atomic builtins).
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dvrcore_plugin.h"
#include "ipc_recorder.h"

#ifndef RECORDER_ID
#define RECORDER_ID 0x310001ULL
#endif
#ifndef RECORDER_NAME
#define RECORDER_NAME "recorder"
#endif

static PluginEventCallbackFn eventCallback; /* set by Load, read-only after */
static int opened;                          /* __atomic builtins */

static void LogText(uint64_t level, char *text) {
  _EventParmsIn in;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = (int32_t)strlen(text) + 1;
  in.data = text;
  in.source = RECORDER_ID;
  in.eventClass = EVENT_CLASS_LOG;
  in.eventType = EVENT_TYPE_LOG_TEXT;
  SetEventLevel(&in, level);
  _EventParmsOut out = {sizeof out, 1, 0};
  eventCallback(&in, &out);
}

static void LogLine(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogText(0, text);
}

/* Hands a malloc'ed message to the core, which frees it. */
static void SendToSupervisor(void *data, size_t length) {
  _EventParmsIn in;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = (int32_t)length;
  in.data = data;
  in.source = RECORDER_ID;
  in.eventClass = EVENT_TO_SUPERVISOR;
  _EventParmsOut out = {sizeof out, 1, 0};
  eventCallback(&in, &out);
}

static void Reply(uint32_t target, uint32_t command, const char *payload) {
  const size_t size = strlen(payload);
  unsigned char *packet = malloc(IPC_HEADER_SIZE + size);
  if (packet == NULL) return;
  _IpcPacketHeader header = {(uint32_t)(IPC_HEADER_SIZE + size), target, command, 0};
  memcpy(packet, &header, sizeof header);
  memcpy(packet + IPC_HEADER_SIZE, payload, size);
  SendToSupervisor(packet, IPC_HEADER_SIZE + size);
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  eventCallback = in->eventCallback;
  out->id = RECORDER_ID;
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  __atomic_store_n(&opened, 1, __ATOMIC_SEQ_CST);
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  (void)in;
  (void)out;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  LogLine("ipcrec %s close mono=%lld", RECORDER_NAME, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  if (in->code != IOCTL_IPC_PACKET) return 0;
  const unsigned char *packet = in->data.pointer;
  _IpcPacketHeader header;
  memcpy(&header, packet, sizeof header);

  char payload[201];
  size_t size = in->data.length - IPC_HEADER_SIZE;
  if (size > sizeof payload - 1) size = sizeof payload - 1;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = packet[IPC_HEADER_SIZE + i];
    payload[i] = c >= 0x20 && c < 0x7F ? (char)c : '.';
  }
  payload[size] = '\0';
  LogLine("ipcrec %s packet length=%u target=0x%08x command=%u aux=%u opened=%d payload=%s", RECORDER_NAME,
          header.length, header.target, header.command, header.aux, __atomic_load_n(&opened, __ATOMIC_SEQ_CST),
          payload);

  switch (header.command) {
    case RECORDER_ECHO: {
      char text[210];
      snprintf(text, sizeof text, "echo:%s", payload);
      Reply(header.target, RECORDER_ECHO_REPLY, text);
      break;
    }
    case RECORDER_BURST: {
      const int count = atoi(payload);
      for (int i = 0; i < count; ++i) {
        char text[32];
        snprintf(text, sizeof text, "seq:%d", i);
        Reply(header.target, RECORDER_BURST_REPLY, text);
      }
      break;
    }
    case RECORDER_BIG: {
      const size_t length = (size_t)strtoul(payload, NULL, 10);
      unsigned char *message = malloc(length > 0 ? length : 1);
      if (message == NULL) break;
      for (size_t i = 0; i < length; ++i) message[i] = (unsigned char)(i % 251);
      SendToSupervisor(message, length);
      break;
    }
    case RECORDER_FAIL:
      out->error = 5;
      break;
    case RECORDER_NOTE: {
      char text[240];
      snprintf(text, sizeof text, "ipcrec %s note %s", RECORDER_NAME, payload);
      LogText(25, text);
      break;
    }
    default:
      break;
  }
  return 0;
}
