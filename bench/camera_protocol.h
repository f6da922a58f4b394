/*
 * The cameras row's agreement between the bench and its bench_camera plug-in:
 * the environment variables through which the bench tells the plug-in what to
 * send, and the report the plug-in writes once a second of stream time to the
 * pipe named there. A report is 48 bytes, so pipe writes never interleave.
 * Plain C99 and C++.
 */
#ifndef DVRCORE_BENCH_CAMERA_PROTOCOL_H
#define DVRCORE_BENCH_CAMERA_PROTOCOL_H

#include <stdint.h>

#define BENCH_CAMERA_FD_VARIABLE    "DVRCORE_BENCH_CAMERA_FD"    /* the pipe's write end */
#define BENCH_CAMERA_CLIP_VARIABLE  "DVRCORE_BENCH_CAMERA_CLIP"  /* H.264 Annex B, an AUD per frame */
#define BENCH_CAMERA_COUNT_VARIABLE "DVRCORE_BENCH_CAMERA_COUNT" /* cameras, 1 to 4096 */
#define BENCH_CAMERA_FPS            25

/* Totals since the plug-in opened, over all cameras. */
typedef struct BenchCameraReport {
  uint64_t ticks;         /* frame periods gone by */
  uint64_t sent;          /* frames the core took */
  uint64_t refused;       /* frames the core refused (results 3, 4, 5, -1) */
  uint64_t bytes;         /* payload bytes the core took */
  uint64_t late;          /* periods the plug-in could not raise in time */
  uint64_t recorderDrops; /* mp4rec's lines about frames it did not record */
} BenchCameraReport;

#endif /* DVRCORE_BENCH_CAMERA_PROTOCOL_H */
