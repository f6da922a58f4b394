/*
 * dvrcore_plugin.h - the whole binary interface between the dvrcore host and
 * its plug-ins. This is the only header a plug-in author needs.
 *
 * A plug-in is a shared object that exports, with C linkage, up to eight entry
 * points: Load (required), Unload, Open, Close, Read, Write, Seek and IOCTL.
 * Every entry point takes (input record, output record) and returns a signed
 * 32-bit result, 0 meaning success. The host builds both records on its stack
 * right before the call and reads the output record right after it returns;
 * never keep a pointer to either record.
 *
 * A plug-in talks to the host through one function only: the event callback it
 * receives in Load (_LoadParmsIn.eventCallback). Log lines, notifications,
 * requests and packets for the supervising daemon all travel as _EventParmsIn
 * records through that callback, from any thread, at any time from inside Load
 * until Unload returns.
 *
 * Every record begins with its size in bytes and a layout version. The builder
 * of a record sets both (the Init* functions below do, and zero the rest); the
 * receiver does not check them. The layouts are for
 * 64-bit little-endian Linux and are proved below by static assertions, in C
 * and in C++ alike. The header is plain C99 and C++.
 */
#ifndef DVRCORE_PLUGIN_H
#define DVRCORE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Source IDs and plug-in indexes                                            */
/* ------------------------------------------------------------------------ */

/* The host's own source ID; its log name is "core". No plug-in may use it. */
#define CORE_SOURCE_ID 0x80000000ULL

/* Bits 16-27 of a source ID are its plug-in index: it selects the log-level
 * slot and routes supervisor packets. Indexes 0-254 have a log-level slot,
 * 255 loads without one, 256 and above are refused at load. */
#define PLUGIN_INDEX(id)     ((unsigned)(((uint64_t)(id) >> 16) & 0xFFFu))
#define LOG_LEVEL_ARRAY_SIZE 255

/* A plug-in with this ID is placed first in the plug-in order. */
#define PLUGIN_ID_FIRST 0x60000ULL
/* A plug-in with this ID keeps its library mapped after Unload. */
#define PLUGIN_ID_KEEP_MAPPED 0x470000ULL

/* ------------------------------------------------------------------------ */
/* Event records                                                             */
/* ------------------------------------------------------------------------ */

/* Special kinds: the whole class word must be equal to count. */
#define EVENT_RELEASE       0x200ULL  /* give back a retained delivered buffer */
#define EVENT_CANCEL        0x1000ULL /* with source 0: cancel request handle */
#define EVENT_TO_SUPERVISOR 0x2000ULL /* data (malloc'ed) is a packet for the daemon */

/* Class bits (subscribable, one subscription mask each, in this order). */
#define EVENT_CLASS_BIT_COUNT 9
#define EVENT_CLASS_1         0x1ULL /* with EVENT_TYPE_STREAM: a video record */
#define EVENT_CLASS_2         0x2ULL
#define EVENT_CLASS_4         0x4ULL /* the host's memory status document */
#define EVENT_CLASS_8         0x8ULL
#define EVENT_CLASS_10        0x10ULL
#define EVENT_CLASS_20        0x20ULL /* its mask is also the close-order key */
#define EVENT_CLASS_LOG       0x40ULL /* a log record */
#define EVENT_CLASS_80        0x80ULL
#define EVENT_CLASS_400       0x400ULL
/* The same bits under names that cannot be misread as decimal. */
#define EVENT_CLASS_0x10  EVENT_CLASS_10
#define EVENT_CLASS_0x20  EVENT_CLASS_20
#define EVENT_CLASS_0x80  EVENT_CLASS_80
#define EVENT_CLASS_0x400 EVENT_CLASS_400
/* Not subscribable: a configuration document, offered to every plug-in but its
 * source through IOCTL_UPDATE_CONFIG and applied by the host itself. */
#define EVENT_CLASS_CONFIG 0x100ULL

/* Type bits. */
#define EVENT_TYPE_QUERY_LEVEL 0x1ULL  /* log record: answer the level in result */
#define EVENT_TYPE_LOG_TEXT    0x2ULL  /* log record: data is the text */
#define EVENT_TYPE_XML         0x10ULL /* data is an XML document as text */
/* Bit 24: with EVENT_CLASS_1 the record is a video record (stream admission
 * and memory throttling apply). The host also sets it in every log text and
 * document record it builds. */
#define EVENT_TYPE_STREAM 0x1000000ULL

/* Type words of the records the host builds. */
#define EVENT_TYPE_HOST_LOG_TEXT 0x1000002ULL
#define EVENT_TYPE_HOST_DOCUMENT 0x1000010ULL

/* Which classes and types are whose.
 *
 * The host's: class bits 0x1 (with EVENT_TYPE_STREAM: video records), 0x4 (its
 * memory status document), 0x40 (log records) and 0x100 (configuration
 * documents); the whole class words 0x200, 0x1000 and 0x2000; class bit 0x20's
 * mask, which is also the close-order key; type bits 0x1 and 0x2 in log
 * records, 0x10 (an XML document) and bit 24 (EVENT_TYPE_STREAM).
 * First-party formats: type bit 8 (0x100) with class bit 0x1 is the video
 * record of dvrcore_video.h.
 * Every other type bit from 0 to 31, and bits 56 to 63, stay reserved for the
 * host and first-party formats.
 *
 * A plug-in's own events: one or more of the class bits in
 * EVENT_CLASS_PLUGIN_BITS, which no host record carries, with type bits from
 * EVENT_TYPE_PLUGIN_BITS (bits 32 to 55), agreed with the plug-ins meant to
 * receive them. Receivers subscribe with a mask holding EVENT_DELIVERY_KEY of
 * the type word. Avoid the type word 0: its key is contained in every mask, so
 * it reaches every plug-in that takes Write calls for that class bit. */
#define EVENT_CLASS_PLUGIN_BITS \
  (EVENT_CLASS_2 | EVENT_CLASS_8 | EVENT_CLASS_0x10 | EVENT_CLASS_0x80 | EVENT_CLASS_0x400)
#define EVENT_TYPE_PLUGIN_BITS  0x00FFFFFF00000000ULL
#define EVENT_TYPE_PLUGIN_FIRST 0x0000000100000000ULL /* bit 32, the lowest */

/* Values of _EventParmsOut.result. A level query answers -1..100 instead. */
#define EVENT_RESULT_OK           0
#define EVENT_RESULT_REFUSED      1 /* stopping, no supervisor, cancelled or foreign request */
#define EVENT_RESULT_NO_MEMORY    (-1)
#define EVENT_RESULT_NOT_ADMITTED 3 /* video: send a start record first */
#define EVENT_RESULT_STREAM_LOST  4 /* video: over 766 records since the last start */
#define EVENT_RESULT_THROTTLED    5 /* video: memory is low */

#define EVENT_PARAMS_WORDS       21
#define EVENT_PARAMS_LEVEL       1 /* params[1]: the level of a log record */
#define EVENT_PARAMS_STREAM_WORD 3 /* byte 2 of params[3]: streamStart */
#define EVENT_PARAMS_STREAM_BYTE 2

typedef struct _EventParmsIn {
  uint32_t size;    /* 224 */
  uint32_t version; /* 1 */
  int32_t length;   /* payload bytes at data; 0: none */
  uint32_t padding;
  void *data;       /* payload, or NULL */
  uint64_t source;  /* raiser's source ID; 0 marks a request */
  uint64_t request; /* request handle, 0 for none */
  uint64_t eventClass;
  uint64_t eventType;
  uint64_t params[EVENT_PARAMS_WORDS]; /* opaque to the host, except level and streamStart */
} _EventParmsIn;

typedef struct _EventParmsOut {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  int32_t result;   /* preset 0 by the raiser, written by the host */
} _EventParmsOut;

/* The keys that subscription masks are matched against. Delivery (Write
 * calls): bits 0-23 of the type word stay, bits 24-62 move up one place.
 * Requests (Read calls): bits 0-23 stay, bits 24-63 move down one place. An
 * event reaches a plug-in when, for a class bit it carries, the plug-in's mask
 * for that bit contains the key: (key & mask) == key. Constant expressions. */
#define EVENT_DELIVERY_KEY(type) \
  ((((uint64_t)(type)) & 0xFFFFFFULL) | ((((uint64_t)(type)) << 1) & 0xFFFFFFFFFE000000ULL))
#define EVENT_REQUEST_KEY(type) \
  ((((uint64_t)(type)) & 0xFFFFFFULL) | ((((uint64_t)(type)) >> 1) & 0x7FFFFFFFFF800000ULL))
#define EVENT_MASK_CONTAINS(mask, key) ((((uint64_t)(key)) & ((uint64_t)(mask))) == ((uint64_t)(key)))

/* The log level of a log record (params[1]). */
static inline uint64_t EventLevel(const _EventParmsIn *e) { return e->params[EVENT_PARAMS_LEVEL]; }
static inline void SetEventLevel(_EventParmsIn *e, uint64_t level) { e->params[EVENT_PARAMS_LEVEL] = level; }
/* The stream-start byte of a video record: 1 marks a record a stream may (re)start with. */
static inline uint8_t EventStreamStart(const _EventParmsIn *e) {
  return ((const uint8_t *)&e->params[EVENT_PARAMS_STREAM_WORD])[EVENT_PARAMS_STREAM_BYTE];
}
static inline void SetEventStreamStart(_EventParmsIn *e, uint8_t v) {
  ((uint8_t *)&e->params[EVENT_PARAMS_STREAM_WORD])[EVENT_PARAMS_STREAM_BYTE] = v;
}

/* The event callback a plug-in receives in Load. Returns 0; the outcome is in out->result. */
typedef int32_t (*PluginEventCallbackFn)(_EventParmsIn *in, _EventParmsOut *out);

/* ------------------------------------------------------------------------ */
/* Entry-point records                                                       */
/* ------------------------------------------------------------------------ */

typedef struct _LoadParmsIn {
  uint32_t size;    /* 24 */
  uint32_t version; /* 3 */
  void *core;       /* opaque */
  PluginEventCallbackFn eventCallback;
} _LoadParmsIn;

typedef struct _LoadParmsOut {
  uint32_t size;    /* 112 on entry */
  uint32_t version; /* 2 on entry */
  uint64_t id;      /* the plug-in ID, chosen by the plug-in */
  /* One mask per class bit, in the order 0x1 0x2 0x4 0x8 0x10 0x20 0x40 0x80 0x400.
   * An event matches when, for a class bit it carries, (key & mask) == key. */
  uint64_t subscriptions[EVENT_CLASS_BIT_COUNT];
  uint64_t reserved0;
  uint8_t wantsWorkerThread; /* non-zero: IOCTL_WORKER_THREAD on a thread of its own */
  uint8_t reserved1;
  uint8_t wantsReader; /* non-zero: a reader thread after Open, and request threads */
  uint8_t wantsWrite;  /* non-zero: matching events through Write */
  uint8_t reserved2[4];
  uint32_t error;          /* non-zero: the load failed */
  int32_t logLevelDefault; /* -1..100; 0: no default */
} _LoadParmsOut;

/* Indexes into _LoadParmsOut.subscriptions: the mask for each class bit. */
#define SUBSCRIPTION_CLASS_1     0
#define SUBSCRIPTION_CLASS_2     1
#define SUBSCRIPTION_CLASS_4     2
#define SUBSCRIPTION_CLASS_8     3
#define SUBSCRIPTION_CLASS_0x10  4
#define SUBSCRIPTION_CLASS_0x20  5
#define SUBSCRIPTION_CLASS_LOG   6
#define SUBSCRIPTION_CLASS_0x80  7
#define SUBSCRIPTION_CLASS_0x400 8
/* By what they carry from the host. */
#define SUBSCRIPTION_VIDEO       SUBSCRIPTION_CLASS_1
#define SUBSCRIPTION_MEMORY      SUBSCRIPTION_CLASS_4
#define SUBSCRIPTION_CLOSE_ORDER SUBSCRIPTION_CLASS_0x20

typedef struct _OpenParmsIn {
  uint32_t size;    /* 24 */
  uint32_t version; /* 1 */
  uint8_t reserved[16];
} _OpenParmsIn;

typedef struct _OpenParmsOut {
  uint32_t size;    /* 16 */
  uint32_t version; /* 1 */
  uint8_t reserved[8];
} _OpenParmsOut;

typedef struct _CloseParmsIn {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t error;
} _CloseParmsOut;

typedef struct _UnloadParmsIn {
  uint32_t size;    /* 8 */
  uint32_t version; /* 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t error;
} _UnloadParmsOut;

typedef struct _ReadParmsIn {
  uint32_t size;    /* 40 */
  uint32_t version; /* 1 */
  uint32_t reserved;
  uint8_t readFlag; /* 1 */
  uint8_t padding0[3];
  int32_t length; /* request payload length; 0 on the reader thread */
  uint32_t padding1;
  void *data;       /* the request thread's own payload copy; NULL on the reader thread */
  uint64_t request; /* the request handle; 0 on the reader thread */
} _ReadParmsIn;

typedef struct _ReadParmsOut {
  uint32_t size;    /* 32 */
  uint32_t version; /* 1 */
  uint8_t reserved[24];
} _ReadParmsOut;

/* A delivered event: a 16-byte head, then bytes 8..223 of its _EventParmsIn. */
typedef struct _WriteParmsIn {
  uint32_t size;    /* 232 */
  uint32_t version; /* 1 */
  uint32_t reserved;
  uint8_t readFlag; /* 0 */
  uint8_t padding0[3];
  int32_t length;
  uint32_t padding1;
  void *data; /* the host's copy; keep it past the call only by setting retained */
  uint64_t source;
  uint64_t request;
  uint64_t eventClass;
  uint64_t eventType;
  uint64_t params[EVENT_PARAMS_WORDS];
} _WriteParmsIn;

typedef struct _WriteParmsOut {
  uint32_t size;    /* 32 */
  uint32_t version; /* 1 */
  uint8_t reserved[16];
  uint32_t error;    /* non-zero reports a failure */
  uint32_t retained; /* non-zero: data stays in use; give it back with EVENT_RELEASE */
} _WriteParmsOut;

/* The stream-start byte and the log level of a delivered event, from the
 * params that the write record carries at its own offset. */
static inline uint8_t WriteStreamStart(const _WriteParmsIn *w) {
  return ((const uint8_t *)&w->params[EVENT_PARAMS_STREAM_WORD])[EVENT_PARAMS_STREAM_BYTE];
}
static inline uint64_t WriteLevel(const _WriteParmsIn *w) { return w->params[EVENT_PARAMS_LEVEL]; }

/* IOCTL request codes. */
#define IOCTL_WORKER_THREAD 1 /* on the plug-in's worker thread; return to end the thread */
#define IOCTL_UPDATE_CONFIG 2 /* main thread: data is a configuration document (text) */
#define IOCTL_IPC_PACKET    4 /* I/O thread: data is a supervisor packet, header included */

typedef struct _IoctlData {
  uint32_t size;    /* 24 when length and pointer follow, 8 for a bare header */
  uint32_t version; /* 1 */
  uint32_t length;
  uint32_t padding;
  void *pointer; /* valid only during the call unless status retains it */
} _IoctlData;

typedef struct _IoctlDataHeader {
  uint32_t size;    /* 8 */
  uint32_t version; /* 1 */
} _IoctlDataHeader;

typedef struct _IoctlParmsIn {
  uint32_t size;    /* 40 */
  uint32_t version; /* 1 */
  uint32_t code;    /* IOCTL_* */
  uint32_t padding;
  _IoctlData data;
} _IoctlParmsIn;

typedef struct _IoctlParmsOut {
  uint32_t size;    /* 28 */
  uint32_t version; /* 1 */
  uint32_t code;    /* same as the input's */
  uint32_t error;   /* non-zero reports a failure */
  uint32_t status;  /* IOCTL_UPDATE_CONFIG only: non-zero retains data (release it later) */
  _IoctlDataHeader data;
} _IoctlParmsOut;

/* Entry points, exported under exactly these names with C linkage. */
typedef int32_t (*PluginLoadFn)(_LoadParmsIn *in, _LoadParmsOut *out);
typedef int32_t (*PluginUnloadFn)(_UnloadParmsIn *in, _UnloadParmsOut *out);
typedef int32_t (*PluginOpenFn)(_OpenParmsIn *in, _OpenParmsOut *out);
typedef int32_t (*PluginCloseFn)(_CloseParmsIn *in, _CloseParmsOut *out);
typedef int32_t (*PluginReadFn)(_ReadParmsIn *in, _ReadParmsOut *out);
typedef int32_t (*PluginWriteFn)(_WriteParmsIn *in, _WriteParmsOut *out);
typedef int32_t (*PluginSeekFn)(void *in, void *out); /* never called by the host */
typedef int32_t (*PluginIoctlFn)(_IoctlParmsIn *in, _IoctlParmsOut *out);

/* Declarations a plug-in may include to get the exported names right. */
int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out);
int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out);
int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out);
int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out);
int32_t Read(_ReadParmsIn *in, _ReadParmsOut *out);
int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out);
int32_t Seek(void *in, void *out);
int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out);

/* ------------------------------------------------------------------------ */
/* Record initialisers                                                       */
/* ------------------------------------------------------------------------ */

/* Each zeroes a record and sets its size and layout version (and those of the
 * record nested in it), ready to fill in. */
#define DVR_RECORD_INIT(type, name, versionValue) \
  static inline void name(type *record) {         \
    memset(record, 0, sizeof *record);            \
    record->size = (uint32_t)sizeof *record;      \
    record->version = versionValue;               \
  }
DVR_RECORD_INIT(_EventParmsIn, InitEventParmsIn, 1)
DVR_RECORD_INIT(_EventParmsOut, InitEventParmsOut, 1)
DVR_RECORD_INIT(_LoadParmsIn, InitLoadParmsIn, 3)
DVR_RECORD_INIT(_LoadParmsOut, InitLoadParmsOut, 2)
DVR_RECORD_INIT(_OpenParmsIn, InitOpenParmsIn, 1)
DVR_RECORD_INIT(_OpenParmsOut, InitOpenParmsOut, 1)
DVR_RECORD_INIT(_CloseParmsIn, InitCloseParmsIn, 1)
DVR_RECORD_INIT(_CloseParmsOut, InitCloseParmsOut, 1)
DVR_RECORD_INIT(_UnloadParmsIn, InitUnloadParmsIn, 1)
DVR_RECORD_INIT(_UnloadParmsOut, InitUnloadParmsOut, 1)
DVR_RECORD_INIT(_ReadParmsOut, InitReadParmsOut, 1)
DVR_RECORD_INIT(_WriteParmsIn, InitWriteParmsIn, 1)
DVR_RECORD_INIT(_WriteParmsOut, InitWriteParmsOut, 1)
DVR_RECORD_INIT(_IoctlData, InitIoctlData, 1) /* size 24: with length and pointer */
DVR_RECORD_INIT(_IoctlDataHeader, InitIoctlDataHeader, 1)
#undef DVR_RECORD_INIT

/* The read record always has readFlag 1 (a write record 0). */
static inline void InitReadParmsIn(_ReadParmsIn *record) {
  memset(record, 0, sizeof *record);
  record->size = (uint32_t)sizeof *record;
  record->version = 1;
  record->readFlag = 1;
}
static inline void InitIoctlParmsIn(_IoctlParmsIn *record, uint32_t code) {
  memset(record, 0, sizeof *record);
  record->size = (uint32_t)sizeof *record;
  record->version = 1;
  record->code = code;
  InitIoctlData(&record->data);
}
static inline void InitIoctlParmsOut(_IoctlParmsOut *record, uint32_t code) {
  memset(record, 0, sizeof *record);
  record->size = (uint32_t)sizeof *record;
  record->version = 1;
  record->code = code;
  InitIoctlDataHeader(&record->data);
}

/* Gives back a delivered buffer kept past Write (retained) or IOCTL (status):
 * raises the EVENT_RELEASE record with data the buffer and source the holder,
 * the ID the plug-in returned from Load. Any thread. Returns the record's
 * out.result. */
static inline int32_t ReleaseDeliveredBuffer(PluginEventCallbackFn callback, uint64_t holder, void *data) {
  _EventParmsIn in;
  _EventParmsOut out;
  InitEventParmsIn(&in);
  in.data = data;
  in.source = holder;
  in.eventClass = EVENT_RELEASE;
  InitEventParmsOut(&out);
  callback(&in, &out);
  return out.result;
}

/* ------------------------------------------------------------------------ */
/* Supervisor packets                                                        */
/* ------------------------------------------------------------------------ */

/* Every packet between the daemon and the host starts with this header. A
 * packet for a plug-in reaches it whole (header included) through
 * IOCTL_IPC_PACKET; a plug-in sending to the daemon builds the whole packet. */
#define IPC_HEADER_SIZE      16
#define IPC_MAX_PACKET       65536
#define IPC_COMMAND_IDENTITY 7 /* payload: file name, NUL, version */
#define IPC_COMMAND_STOP     8
/* Bits 20-31 of target select the plug-in index. */
#define IPC_TARGET_FOR_INDEX(index) ((uint32_t)((index)&0xFFFu) << 20)

typedef struct _IpcPacketHeader {
  uint32_t length; /* whole packet, header included: 16..65536 */
  uint32_t target;
  uint32_t command;
  uint32_t aux;
} _IpcPacketHeader;

/* ------------------------------------------------------------------------ */
/* Layout proofs                                                             */
/* ------------------------------------------------------------------------ */

#if defined(__cplusplus)
#define DVR_LAYOUT_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DVR_LAYOUT_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define DVR_LAYOUT_ASSERT(cond, name) typedef char dvr_layout_##name[(cond) ? 1 : -1]
#endif

DVR_LAYOUT_ASSERT(sizeof(void *) == 8, pointer_is_64_bit);
DVR_LAYOUT_ASSERT(sizeof(_EventParmsIn) == 224, event_in_size);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, length) == 8, event_in_length);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, data) == 16, event_in_data);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, source) == 24, event_in_source);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, request) == 32, event_in_request);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, eventClass) == 40, event_in_class);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, eventType) == 48, event_in_type);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, params) == 56, event_in_params);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, params) + 8 * EVENT_PARAMS_LEVEL == 64, event_in_level);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsIn, params) + 8 * EVENT_PARAMS_STREAM_WORD + EVENT_PARAMS_STREAM_BYTE == 82,
                  event_in_stream_start);
DVR_LAYOUT_ASSERT(sizeof(_EventParmsOut) == 12, event_out_size);
DVR_LAYOUT_ASSERT(offsetof(_EventParmsOut, result) == 8, event_out_result);

DVR_LAYOUT_ASSERT(sizeof(_LoadParmsIn) == 24, load_in_size);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsIn, core) == 8, load_in_core);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsIn, eventCallback) == 16, load_in_callback);
DVR_LAYOUT_ASSERT(sizeof(_LoadParmsOut) == 112, load_out_size);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, id) == 8, load_out_id);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, subscriptions) == 16, load_out_subscriptions);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, reserved0) == 88, load_out_reserved0);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, wantsWorkerThread) == 96, load_out_worker);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, reserved1) == 97, load_out_reserved1);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, wantsReader) == 98, load_out_reader);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, wantsWrite) == 99, load_out_write);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, reserved2) == 100, load_out_reserved2);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, error) == 104, load_out_error);
DVR_LAYOUT_ASSERT(offsetof(_LoadParmsOut, logLevelDefault) == 108, load_out_level);

DVR_LAYOUT_ASSERT(sizeof(_OpenParmsIn) == 24, open_in_size);
DVR_LAYOUT_ASSERT(sizeof(_OpenParmsOut) == 16, open_out_size);
DVR_LAYOUT_ASSERT(sizeof(_CloseParmsIn) == 12, close_in_size);
DVR_LAYOUT_ASSERT(offsetof(_CloseParmsIn, reserved) == 8, close_in_reserved);
DVR_LAYOUT_ASSERT(sizeof(_CloseParmsOut) == 12, close_out_size);
DVR_LAYOUT_ASSERT(offsetof(_CloseParmsOut, error) == 8, close_out_error);
DVR_LAYOUT_ASSERT(sizeof(_UnloadParmsIn) == 8, unload_in_size);
DVR_LAYOUT_ASSERT(sizeof(_UnloadParmsOut) == 12, unload_out_size);
DVR_LAYOUT_ASSERT(offsetof(_UnloadParmsOut, error) == 8, unload_out_error);

DVR_LAYOUT_ASSERT(sizeof(_ReadParmsIn) == 40, read_in_size);
DVR_LAYOUT_ASSERT(offsetof(_ReadParmsIn, reserved) == 8, read_in_reserved);
DVR_LAYOUT_ASSERT(offsetof(_ReadParmsIn, readFlag) == 12, read_in_flag);
DVR_LAYOUT_ASSERT(offsetof(_ReadParmsIn, length) == 16, read_in_length);
DVR_LAYOUT_ASSERT(offsetof(_ReadParmsIn, data) == 24, read_in_data);
DVR_LAYOUT_ASSERT(offsetof(_ReadParmsIn, request) == 32, read_in_request);
DVR_LAYOUT_ASSERT(sizeof(_ReadParmsOut) == 32, read_out_size);

DVR_LAYOUT_ASSERT(sizeof(_WriteParmsIn) == 232, write_in_size);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, readFlag) == 12, write_in_flag);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, length) == 16, write_in_length);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, data) == 24, write_in_data);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, source) == 32, write_in_source);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, request) == 40, write_in_request);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, eventClass) == 48, write_in_class);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, eventType) == 56, write_in_type);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, params) == 64, write_in_params);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsIn, length) - offsetof(_EventParmsIn, length) == 8, write_in_mirrors_event);
DVR_LAYOUT_ASSERT(sizeof(_WriteParmsOut) == 32, write_out_size);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsOut, error) == 24, write_out_error);
DVR_LAYOUT_ASSERT(offsetof(_WriteParmsOut, retained) == 28, write_out_retained);

DVR_LAYOUT_ASSERT(sizeof(_IoctlData) == 24, ioctl_data_size);
DVR_LAYOUT_ASSERT(offsetof(_IoctlData, length) == 8, ioctl_data_length);
DVR_LAYOUT_ASSERT(offsetof(_IoctlData, pointer) == 16, ioctl_data_pointer);
DVR_LAYOUT_ASSERT(sizeof(_IoctlDataHeader) == 8, ioctl_data_header_size);
DVR_LAYOUT_ASSERT(sizeof(_IoctlParmsIn) == 40, ioctl_in_size);
DVR_LAYOUT_ASSERT(offsetof(_IoctlParmsIn, code) == 8, ioctl_in_code);
DVR_LAYOUT_ASSERT(offsetof(_IoctlParmsIn, data) == 16, ioctl_in_data);
DVR_LAYOUT_ASSERT(sizeof(_IoctlParmsOut) == 28, ioctl_out_size);
DVR_LAYOUT_ASSERT(offsetof(_IoctlParmsOut, code) == 8, ioctl_out_code);
DVR_LAYOUT_ASSERT(offsetof(_IoctlParmsOut, error) == 12, ioctl_out_error);
DVR_LAYOUT_ASSERT(offsetof(_IoctlParmsOut, status) == 16, ioctl_out_status);
DVR_LAYOUT_ASSERT(offsetof(_IoctlParmsOut, data) == 20, ioctl_out_data);

DVR_LAYOUT_ASSERT(sizeof(_IpcPacketHeader) == IPC_HEADER_SIZE, ipc_header_size);

#undef DVR_LAYOUT_ASSERT

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_PLUGIN_H */
