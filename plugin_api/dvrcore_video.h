/*
 * dvrcore_video.h - the video record format spoken by the first-party camera
 * and recording plug-ins (democam, rtspcam, mp4rec) and readable by any
 * analytics plug-in. Plain C99 and C++, on top of dvrcore_plugin.h.
 *
 * A video record is an event with class bit EVENT_CLASS_1 and the type word
 * DVR_VIDEO_EVENT_TYPE (bit 24, so the core's stream admission and memory
 * throttling apply, plus bit 8, the format's own bit). Its payload is a
 * _DvrVideoHeader followed by
 *   - parameterBytes of codec parameters (H.264: SPS and PPS; H.265: VPS, SPS
 *     and PPS), in Annex B form with start codes, present in every key frame
 *     and absent (0) otherwise, so a reader can start at any key frame;
 *   - the access unit itself: H.264/H.265 in Annex B form, or for
 *     DVR_VIDEO_CODEC_GRAY8 width * height bytes of 8-bit luma, row by row.
 * Every key frame is raised as a stream-start record (SetEventStreamStart 1)
 * and every other frame as a continuation, so a refusal (3, 4 or 5) is
 * answered by dropping frames until the next key frame.
 *
 * Each camera is its own stream and so has its own source ID: the plug-in's
 * ID with the camera's number in bits 0-15 (0 for a plug-in with one camera).
 * The camera's name is in the header as well, for file names and log lines.
 *
 * Readers take the header through DvrVideoHeaderOf(), which checks the magic,
 * the version, and that every size stays inside the payload. The core copies
 * the payload into a malloc'ed buffer, so the header is suitably aligned.
 */
#ifndef DVRCORE_VIDEO_H
#define DVRCORE_VIDEO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dvrcore_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The type word of a video record in this format, and its delivery key
 * (bits 0-23 kept, bits 24-62 moved up one): subscribe with
 * subscriptions[0] = DVR_VIDEO_DELIVERY_KEY. */
#define DVR_VIDEO_EVENT_TYPE   (EVENT_TYPE_STREAM | 0x100ULL)
#define DVR_VIDEO_DELIVERY_KEY EVENT_DELIVERY_KEY(DVR_VIDEO_EVENT_TYPE) /* 0x2000100 */

#define DVR_VIDEO_MAGIC          0x56525644u /* "DVRV" in memory order */
#define DVR_VIDEO_HEADER_VERSION 1

/* codec */
#define DVR_VIDEO_CODEC_H264  1
#define DVR_VIDEO_CODEC_H265  2
#define DVR_VIDEO_CODEC_GRAY8 3 /* uncompressed 8-bit luma, for tests and teaching */

/* flags */
#define DVR_VIDEO_FLAG_KEY 0x1u /* a key frame: decodable on its own, parameters included */
/* The first frame after a gap in the camera's stream (a reconnect, frames
 * dropped after a refusal, a change of codec or size): always a key frame; a
 * recorder closes its segment and starts a new one with it. */
#define DVR_VIDEO_FLAG_DISCONTINUITY 0x2u

/* pts or dts not known */
#define DVR_VIDEO_NO_TIMESTAMP INT64_MIN

#define DVR_VIDEO_CAMERA_NAME 32

typedef struct _DvrVideoHeader {
  uint32_t magic;      /* DVR_VIDEO_MAGIC */
  uint16_t version;    /* DVR_VIDEO_HEADER_VERSION */
  uint16_t headerSize; /* sizeof(_DvrVideoHeader): the parameters start here */
  uint32_t codec;      /* DVR_VIDEO_CODEC_* */
  uint32_t flags;      /* DVR_VIDEO_FLAG_* */
  uint32_t width;      /* pixels */
  uint32_t height;
  int32_t timeBaseNum; /* pts and dts count in units of num/den seconds */
  int32_t timeBaseDen;
  int64_t pts;                        /* presentation time, or DVR_VIDEO_NO_TIMESTAMP */
  int64_t dts;                        /* decoding time, or DVR_VIDEO_NO_TIMESTAMP */
  uint32_t parameterBytes;            /* codec parameters right after the header (key frames) */
  uint32_t reserved;                  /* 0 */
  char camera[DVR_VIDEO_CAMERA_NAME]; /* NUL-terminated camera name */
} _DvrVideoHeader;

/* Fills a header for one frame; the caller sets pts, dts, flags and
 * parameterBytes, and copies the camera name with DvrVideoSetCamera. */
static inline void DvrVideoInitHeader(_DvrVideoHeader *h, uint32_t codec, uint32_t width, uint32_t height,
                                      int32_t timeBaseNum, int32_t timeBaseDen) {
  memset(h, 0, sizeof *h);
  h->magic = DVR_VIDEO_MAGIC;
  h->version = DVR_VIDEO_HEADER_VERSION;
  h->headerSize = (uint16_t)sizeof *h;
  h->codec = codec;
  h->width = width;
  h->height = height;
  h->timeBaseNum = timeBaseNum;
  h->timeBaseDen = timeBaseDen;
  h->pts = DVR_VIDEO_NO_TIMESTAMP;
  h->dts = DVR_VIDEO_NO_TIMESTAMP;
}

/* Copies name into the header, cut to 31 bytes and always NUL-terminated. */
static inline void DvrVideoSetCamera(_DvrVideoHeader *h, const char *name) {
  size_t n = strlen(name);
  if (n >= DVR_VIDEO_CAMERA_NAME) n = DVR_VIDEO_CAMERA_NAME - 1;
  memset(h->camera, 0, sizeof h->camera);
  memcpy(h->camera, name, n);
}

/* The header of a video record's payload, or NULL when the payload is not in
 * this format (too short, wrong magic, unknown version, or sizes that do not
 * fit in length bytes). A NULL answer is the reader's cue to skip the record. */
static inline const _DvrVideoHeader *DvrVideoHeaderOf(const void *data, int32_t length) {
  const _DvrVideoHeader *h = (const _DvrVideoHeader *)data;
  if (data == NULL || length < (int32_t)sizeof *h) return NULL;
  if (h->magic != DVR_VIDEO_MAGIC || h->version != DVR_VIDEO_HEADER_VERSION) return NULL;
  if (h->headerSize < sizeof *h || h->headerSize > (uint32_t)length) return NULL;
  if (h->parameterBytes > (uint32_t)length - h->headerSize) return NULL;
  if (memchr(h->camera, 0, sizeof h->camera) == NULL) return NULL;
  return h;
}

/* The codec parameters of a header that DvrVideoHeaderOf accepted. */
static inline const uint8_t *DvrVideoParameters(const _DvrVideoHeader *h) { return (const uint8_t *)h + h->headerSize; }
/* The access unit (after the parameters) and its size, of a record of length bytes. */
static inline const uint8_t *DvrVideoAccessUnit(const _DvrVideoHeader *h) {
  return (const uint8_t *)h + h->headerSize + h->parameterBytes;
}
static inline uint32_t DvrVideoAccessUnitBytes(const _DvrVideoHeader *h, int32_t length) {
  return (uint32_t)length - h->headerSize - h->parameterBytes;
}

#if defined(__cplusplus)
static_assert(DVR_VIDEO_DELIVERY_KEY == 0x2000100ULL, "video delivery key");
static_assert(sizeof(_DvrVideoHeader) == 88, "video header size");
static_assert(offsetof(_DvrVideoHeader, pts) == 32, "video header pts");
static_assert(offsetof(_DvrVideoHeader, camera) == 56, "video header camera");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(DVR_VIDEO_DELIVERY_KEY == 0x2000100ULL, "video delivery key");
_Static_assert(sizeof(_DvrVideoHeader) == 88, "video header size");
_Static_assert(offsetof(_DvrVideoHeader, pts) == 32, "video header pts");
_Static_assert(offsetof(_DvrVideoHeader, camera) == 56, "video header camera");
#else
typedef char dvr_video_header_size[(sizeof(_DvrVideoHeader) == 88) ? 1 : -1];
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DVRCORE_VIDEO_H */
