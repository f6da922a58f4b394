/*
 * What the bench plug-ins share: telling the core's start line among the log
 * texts that Write delivers, and handing a packet to the core for the
 * supervisor. Each uses only its arguments, so any thread may call it.
 * Plain C99.
 */
#ifndef DVRCORE_BENCH_PLUGIN_H
#define DVRCORE_BENCH_PLUGIN_H

#include <stdint.h>
#include <string.h>

#include "dvrcore_plugin.h"

/* True when a Write record is the core's "successfully started core ..." log
 * text, which reaches the plug-ins only once the broadcast loop runs. */
static inline int BenchIsStartedLine(const _WriteParmsIn *in) {
  static const char started[] = "successfully started core";
  return (in->eventType & EVENT_TYPE_LOG_TEXT) != 0 && in->data != NULL && in->length > (int32_t)(sizeof started - 1) &&
         memcmp(in->data, started, sizeof started - 1) == 0;
}

/* Raises a malloc'ed packet of `length` bytes for the supervisor from
 * `source`; the core frees it. Returns the event's result. */
static inline int32_t BenchSendToSupervisor(PluginEventCallbackFn raise, uint64_t source, void *packet,
                                            uint32_t length) {
  _EventParmsIn in;
  _EventParmsOut out = {sizeof out, 1, 0};
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = (int32_t)length;
  in.data = packet;
  in.source = source;
  in.eventClass = EVENT_TO_SUPERVISOR;
  raise(&in, &out);
  return out.result;
}

#endif /* DVRCORE_BENCH_PLUGIN_H */
