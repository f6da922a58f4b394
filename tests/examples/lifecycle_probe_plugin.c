/*
 * Plug-ins for the inspector's --lifecycle cases, one fault per build (one
 * macro each); without a macro the plug-in behaves.
 *
 *   LIFECYCLE_HANG_OPEN    Open never returns
 *   LIFECYCLE_HANG_CLOSE   Close never returns
 *   LIFECYCLE_DEAF_WORKER  a worker thread that never returns, Close or not
 *   LIFECYCLE_CRASH_WRITE  Write (of a log text) writes through a null pointer
 *   LIFECYCLE_KEEPS        retains every video record and never releases one
 *   LIFECYCLE_NO_MATCH     a log mask of 0x2: misses the core's log texts (bit 25)
 */
#include <unistd.h>

#include "dvrcore_plugin.h"

#define PROBE_ID 0x00420000ULL

void Forever(void); /* not static: most variants do not call it */
void Forever(void) {
  for (;;) pause();
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  (void)in;
  out->id = PROBE_ID;
  out->wantsWrite = 1;
  out->subscriptions[SUBSCRIPTION_CLASS_LOG] = EVENT_DELIVERY_KEY(EVENT_TYPE_HOST_LOG_TEXT);
#if defined(LIFECYCLE_DEAF_WORKER)
  out->wantsWorkerThread = 1;
#elif defined(LIFECYCLE_KEEPS)
  out->subscriptions[SUBSCRIPTION_VIDEO] = EVENT_DELIVERY_KEY(EVENT_TYPE_STREAM | 0x100);
#elif defined(LIFECYCLE_NO_MATCH)
  out->subscriptions[SUBSCRIPTION_CLASS_LOG] = EVENT_TYPE_LOG_TEXT;
#endif
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
#if defined(LIFECYCLE_HANG_OPEN)
  Forever();
#endif
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
#if defined(LIFECYCLE_CRASH_WRITE)
  *(volatile int *)(uintptr_t)in->reserved = 1; /* reserved is 0: a null pointer */
#elif defined(LIFECYCLE_KEEPS)
  out->retained = (in->eventClass & EVENT_CLASS_1) != 0;
#endif
  (void)in;
  (void)out;
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)out;
#if defined(LIFECYCLE_DEAF_WORKER)
  if (in->code == IOCTL_WORKER_THREAD) Forever();
#endif
  (void)in;
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  (void)in;
  (void)out;
#if defined(LIFECYCLE_HANG_CLOSE)
  Forever();
#endif
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}
