/*
 * A plug-in that uses every helper of the SDK headers, built twice: as C99
 * (this file) and as C++ (helpers_plugin.cpp includes it). The constants are
 * checked while compiling, in both languages; the functions at run time, by
 * the inspector's --lifecycle, which reads the log texts this plug-in raises:
 *
 *   Write of a log text       "helpers: log level 25"          (WriteLevel)
 *   Write of a video record   "helpers: frame N start S camera C" (WriteStreamStart,
 *                             the video header accessors); the previous frame is
 *                             retained until the next one arrives, the last one
 *                             is released in Close (ReleaseDeliveredBuffer; a
 *                             result other than 0 adds "helpers: release result R")
 *   IOCTL of a packet         "helpers: packet for index 66"
 *   Open                      "helpers: level -1" (dvrcore_log_level)
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dvrcore_log.h"
#include "dvrcore_plugin.h"
#include "dvrcore_video.h"

#define HELPERS_ID 0x00420000ULL
/* An event of our own: class and type from the plug-ins' ranges. */
#define HELPERS_EVENT_CLASS EVENT_CLASS_0x80
#define HELPERS_EVENT_TYPE  (EVENT_TYPE_PLUGIN_FIRST << 3)

#define CHECK(name, cond) typedef char helpers_check_##name[(cond) ? 1 : -1]
CHECK(log_key, EVENT_DELIVERY_KEY(EVENT_TYPE_HOST_LOG_TEXT) == 0x2000002ULL);
CHECK(document_key, EVENT_DELIVERY_KEY(EVENT_TYPE_HOST_DOCUMENT) == 0x2000010ULL);
CHECK(video_key, EVENT_DELIVERY_KEY(DVR_VIDEO_EVENT_TYPE) == DVR_VIDEO_DELIVERY_KEY);
CHECK(top_bit_dropped, EVENT_DELIVERY_KEY(0x8000000000000000ULL) == 0);
CHECK(request_key, EVENT_REQUEST_KEY(EVENT_TYPE_HOST_LOG_TEXT) == 0x800002ULL);
CHECK(request_bits_23_24, EVENT_REQUEST_KEY(0x800000ULL) == EVENT_REQUEST_KEY(0x1800000ULL));
CHECK(contains, EVENT_MASK_CONTAINS(0x2000002ULL, 0x2000002ULL) && !EVENT_MASK_CONTAINS(0x2ULL, 0x2000002ULL));
CHECK(type_zero_everywhere, EVENT_MASK_CONTAINS(0, EVENT_DELIVERY_KEY(0)));
CHECK(aliases,
      EVENT_CLASS_0x10 == 0x10 && EVENT_CLASS_0x20 == 0x20 && EVENT_CLASS_0x80 == 0x80 && EVENT_CLASS_0x400 == 0x400);
CHECK(subscription_order, SUBSCRIPTION_CLASS_1 == 0 && SUBSCRIPTION_CLASS_2 == 1 && SUBSCRIPTION_CLASS_4 == 2 &&
                              SUBSCRIPTION_CLASS_8 == 3 && SUBSCRIPTION_CLASS_0x10 == 4 &&
                              SUBSCRIPTION_CLASS_0x20 == 5 && SUBSCRIPTION_CLASS_LOG == 6 &&
                              SUBSCRIPTION_CLASS_0x80 == 7 && SUBSCRIPTION_CLASS_0x400 == 8);
CHECK(named_subscriptions, SUBSCRIPTION_VIDEO == 0 && SUBSCRIPTION_MEMORY == 2 && SUBSCRIPTION_CLOSE_ORDER == 5);
/* The plug-ins' ranges stay clear of every bit the core gives a meaning. */
CHECK(plugin_classes,
      (EVENT_CLASS_PLUGIN_BITS & (EVENT_CLASS_1 | EVENT_CLASS_4 | EVENT_CLASS_20 | EVENT_CLASS_LOG |
                                  EVENT_CLASS_CONFIG | EVENT_RELEASE | EVENT_CANCEL | EVENT_TO_SUPERVISOR)) == 0);
CHECK(plugin_types, (EVENT_TYPE_PLUGIN_BITS & (EVENT_TYPE_QUERY_LEVEL | EVENT_TYPE_LOG_TEXT | EVENT_TYPE_XML |
                                               EVENT_TYPE_STREAM | DVR_VIDEO_EVENT_TYPE)) == 0);
CHECK(plugin_first, (EVENT_TYPE_PLUGIN_FIRST & EVENT_TYPE_PLUGIN_BITS) == EVENT_TYPE_PLUGIN_FIRST &&
                        ((EVENT_TYPE_PLUGIN_FIRST - 1) & EVENT_TYPE_PLUGIN_BITS) == 0);
CHECK(own_event_key, EVENT_DELIVERY_KEY(HELPERS_EVENT_TYPE) == (HELPERS_EVENT_TYPE << 1));

static PluginEventCallbackFn g_callback;
static void *g_previousFrame; /* retained; main thread only (Write, Close) */
static int g_frames;

static void Release(void *data) {
  const int32_t result = ReleaseDeliveredBuffer(g_callback, HELPERS_ID, data);
  if (result != EVENT_RESULT_OK) dvrcore_log(g_callback, HELPERS_ID, 25, "helpers: release result %d", (int)result);
}

/* Every initialiser sets the record's own size and version. */
static int RecordsInitialised(void) {
  _EventParmsIn eventIn;
  _EventParmsOut eventOut;
  _LoadParmsIn loadIn;
  _LoadParmsOut loadOut;
  _OpenParmsIn openIn;
  _OpenParmsOut openOut;
  _CloseParmsIn closeIn;
  _CloseParmsOut closeOut;
  _UnloadParmsIn unloadIn;
  _UnloadParmsOut unloadOut;
  _ReadParmsIn readIn;
  _ReadParmsOut readOut;
  _WriteParmsIn writeIn;
  _WriteParmsOut writeOut;
  _IoctlData data;
  _IoctlDataHeader header;
  _IoctlParmsIn ioctlIn;
  _IoctlParmsOut ioctlOut;
  InitEventParmsIn(&eventIn);
  InitEventParmsOut(&eventOut);
  InitLoadParmsIn(&loadIn);
  InitLoadParmsOut(&loadOut);
  InitOpenParmsIn(&openIn);
  InitOpenParmsOut(&openOut);
  InitCloseParmsIn(&closeIn);
  InitCloseParmsOut(&closeOut);
  InitUnloadParmsIn(&unloadIn);
  InitUnloadParmsOut(&unloadOut);
  InitReadParmsIn(&readIn);
  InitReadParmsOut(&readOut);
  InitWriteParmsIn(&writeIn);
  InitWriteParmsOut(&writeOut);
  InitIoctlData(&data);
  InitIoctlDataHeader(&header);
  InitIoctlParmsIn(&ioctlIn, IOCTL_IPC_PACKET);
  InitIoctlParmsOut(&ioctlOut, IOCTL_IPC_PACKET);
  return eventIn.size == 224 && eventIn.version == 1 && eventOut.size == 12 && eventOut.result == 0 &&
         loadIn.size == 24 && loadIn.version == 3 && loadOut.size == 112 && loadOut.version == 2 && openIn.size == 24 &&
         openOut.size == 16 && closeIn.size == 12 && closeOut.size == 12 && unloadIn.size == 8 &&
         unloadOut.size == 12 && readIn.size == 40 && readIn.readFlag == 1 && readOut.size == 32 &&
         writeIn.size == 232 && writeIn.readFlag == 0 && writeOut.size == 32 && data.size == 24 && header.size == 8 &&
         ioctlIn.size == 40 && ioctlIn.code == IOCTL_IPC_PACKET && ioctlIn.data.size == 24 &&
         ioctlIn.data.version == 1 && ioctlOut.size == 28 && ioctlOut.code == IOCTL_IPC_PACKET &&
         ioctlOut.data.size == 8 && ioctlOut.data.version == 1 && writeOut.retained == 0 &&
         loadOut.subscriptions[SUBSCRIPTION_VIDEO] == 0;
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  g_callback = in->eventCallback;
  if (!RecordsInitialised()) {
    out->error = 1;
    return 0;
  }
  out->id = HELPERS_ID;
  out->wantsWrite = 1;
  out->subscriptions[SUBSCRIPTION_CLASS_LOG] = EVENT_DELIVERY_KEY(EVENT_TYPE_HOST_LOG_TEXT);
  out->subscriptions[SUBSCRIPTION_VIDEO] = DVR_VIDEO_DELIVERY_KEY;
  out->subscriptions[SUBSCRIPTION_CLASS_0x80] = EVENT_DELIVERY_KEY(HELPERS_EVENT_TYPE);
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  dvrcore_log(g_callback, HELPERS_ID, 25, "helpers: level %d", (int)dvrcore_log_level(g_callback, HELPERS_ID));
  return 0;
}

static void TakeFrame(const _WriteParmsIn *in, _WriteParmsOut *out) {
  const _DvrVideoHeader *h = DvrVideoHeaderOf(in->data, in->length);
  if (h == NULL) return;
  ++g_frames;
  dvrcore_log(g_callback, HELPERS_ID, 25, "helpers: frame %d start %u camera %s bytes %u%s", g_frames,
              (unsigned)WriteStreamStart(in), h->camera, (unsigned)DvrVideoAccessUnitBytes(h, in->length),
              DvrVideoParameters(h) == DvrVideoAccessUnit(h) ? "" : " with parameters");
  /* Keep this frame until the next one arrives. */
  if (g_previousFrame != NULL) Release(g_previousFrame);
  g_previousFrame = in->data;
  out->retained = 1;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  if (in->eventClass == EVENT_CLASS_LOG && in->source != HELPERS_ID) {
    dvrcore_log(g_callback, HELPERS_ID, 25, "helpers: log level %u", (unsigned)WriteLevel(in));
  } else if ((in->eventClass & EVENT_CLASS_1) != 0 && in->eventType == DVR_VIDEO_EVENT_TYPE) {
    TakeFrame(in, out);
  }
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)out;
  if (in->code == IOCTL_IPC_PACKET && in->data.length >= IPC_HEADER_SIZE) {
    _IpcPacketHeader header;
    memcpy(&header, in->data.pointer, sizeof header);
    dvrcore_log(g_callback, HELPERS_ID, 25, "helpers: packet for index %u", (unsigned)(header.target >> 20));
  }
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  _EventParmsIn event;
  _EventParmsOut result;
  (void)in;
  (void)out;
  if (g_previousFrame != NULL) Release(g_previousFrame);
  g_previousFrame = NULL;
  /* An event of our own kind (the core, stopping, refuses it: result 1). */
  InitEventParmsIn(&event);
  event.source = HELPERS_ID;
  event.eventClass = HELPERS_EVENT_CLASS;
  event.eventType = HELPERS_EVENT_TYPE;
  SetEventStreamStart(&event, EventStreamStart(&event));
  SetEventLevel(&event, EventLevel(&event));
  InitEventParmsOut(&result);
  g_callback(&event, &result);
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  return 0;
}
