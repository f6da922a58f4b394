/*
 * Plug-ins for the inspector's tests, one variant per build (one macro each):
 *
 *   INSPECTED_NO_LOAD      exports Open but no Load
 *   INSPECTED_LOAD_FAILS   Load returns 0 with error 7
 *   INSPECTED_INDEX_256    ID 0x1000000: plug-in index 256
 *   INSPECTED_CORE_ID      ID 0x80000000, the core's own
 *   INSPECTED_ZERO_ID      ID 0, which no plug-in may have
 *   INSPECTED_CRASH        Load writes through a null pointer
 *   INSPECTED_HANG         Load never returns
 *   INSPECTED_CHATTY       accepted; during Load it asks its level, logs a
 *                          text and sends a malloc'ed packet to the supervisor
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dvrcore_plugin.h"

#ifndef INSPECTED_NO_LOAD

static void Raise(PluginEventCallbackFn callback, uint64_t eventClass, uint64_t eventType, void *data, int32_t length,
                  uint64_t level) {
  _EventParmsIn in;
  _EventParmsOut out;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = length;
  in.data = data;
  in.source = 0x00410000ULL;
  in.eventClass = eventClass;
  in.eventType = eventType;
  SetEventLevel(&in, level);
  out.size = sizeof out;
  out.version = 1;
  out.result = 0;
  callback(&in, &out);
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  out->id = 0x00410000ULL;
#if defined(INSPECTED_LOAD_FAILS)
  out->error = 7;
#elif defined(INSPECTED_INDEX_256)
  out->id = 0x1000000ULL;
#elif defined(INSPECTED_CORE_ID)
  out->id = CORE_SOURCE_ID;
#elif defined(INSPECTED_ZERO_ID)
  out->id = 0;
#elif defined(INSPECTED_CRASH)
  *(volatile int *)(uintptr_t)in->core = 1; /* the inspector passes no core: a null pointer */
#elif defined(INSPECTED_HANG)
  for (;;) pause();
#elif defined(INSPECTED_CHATTY)
  {
    static char text[] = "hello from Load";
    unsigned char *packet = malloc(IPC_HEADER_SIZE);
    _IpcPacketHeader header = {IPC_HEADER_SIZE, IPC_TARGET_FOR_INDEX(0x41), 9, 0};
    memcpy(packet, &header, sizeof header);
    Raise(in->eventCallback, EVENT_CLASS_LOG, EVENT_TYPE_QUERY_LEVEL, NULL, 0, 0);
    Raise(in->eventCallback, EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, text, sizeof text, 25);
    Raise(in->eventCallback, EVENT_TO_SUPERVISOR, 0, packet, IPC_HEADER_SIZE, 0);
    out->subscriptions[2] = 0x2000010ULL;
    out->logLevelDefault = 40;
  }
#endif
  (void)Raise;
  (void)in;
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}

#endif

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}
