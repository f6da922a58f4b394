/*
 * bench_camera: the cameras row's synthetic cameras. One plug-in raises the
 * video of N cameras (bench/camera_protocol.h says how many, and which clip)
 * in the dvrcore_video.h format, each camera under its own source ID, all at
 * 25 frames per second: a worker thread wakes once per frame period and
 * raises one frame of every camera. The cameras loop the same pre-encoded
 * clip, each from its own place in it, so that their key frames spread out;
 * a camera starts at a key frame, and after a refusal waits for its next key
 * frame, which it marks as a discontinuity, as a real camera does.
 *
 * It also subscribes to log texts, to count mp4rec's lines about frames it
 * did not record (Write, on the core's broadcast thread). Once per second of
 * stream time it writes its totals to the bench's pipe.
 *
 * Threads: Load, Open and Close on the core's main thread, the worker in
 * IOCTL code 1 from Load on; `opened` and `closing` are guarded by g_mutex.
 * The clip is read in Open, before the worker may use it.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../camera_protocol.h"
#include "dvrcore_plugin.h"
#include "dvrcore_video.h"

#define BENCH_CAMERA_ID 0x00600000ULL /* index 96 */

typedef struct Frame {
  uint8_t *record; /* header, parameters (key frames), access unit */
  int32_t length;
  int key;
} Frame;

typedef struct Camera {
  int needKey;
  int gap; /* a refusal since the last frame taken */
} Camera;

static PluginEventCallbackFn g_raise;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_opened;  /* guarded by g_mutex */
static int g_closing; /* guarded by g_mutex */

static Frame *g_frames; /* written in Open */
static int g_frameCount;
static int g_cameras;
static int g_fd = -1;
static uint64_t g_recorderDrops; /* atomic: Write adds, the worker reads */

/* Start of the NAL unit whose 00 00 01 is at i (a 4-byte code takes the zero before it). */
static size_t NalStart(const uint8_t *data, size_t i) { return i > 0 && data[i - 1] == 0 ? i - 1 : i; }

/* Offsets of every 00 00 01 in data. */
static size_t FindStartCodes(const uint8_t *data, size_t size, size_t **codes) {
  size_t count = 0, capacity = 1024;
  *codes = malloc(capacity * sizeof **codes);
  for (size_t i = 0; *codes != NULL && i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (count == capacity) {
      capacity *= 2;
      size_t *grown = realloc(*codes, capacity * sizeof **codes);
      if (grown == NULL) break;
      *codes = grown;
    }
    (*codes)[count++] = i;
    i += 2;
  }
  return count;
}

/* Builds one frame's record out of NAL units [first, last) of the clip. */
static int AddFrame(const uint8_t *clip, size_t size, const size_t *codes, size_t count, size_t first, size_t last) {
  size_t params = 0, unit = 0;
  int key = 0;
  for (size_t n = first; n < last; ++n) {
    const size_t begin = NalStart(clip, codes[n]);
    const size_t end = n + 1 < count ? NalStart(clip, codes[n + 1]) : size;
    const int type = clip[codes[n] + 3] & 0x1F;
    if (type == 7 || type == 8) {
      params += end - begin;
    } else {
      unit += end - begin;
    }
    if (type == 5) key = 1;
  }
  Frame *frame = &g_frames[g_frameCount];
  frame->length = (int32_t)(sizeof(_DvrVideoHeader) + params + unit);
  frame->record = malloc((size_t)frame->length);
  if (frame->record == NULL) return -1;
  frame->key = key;
  _DvrVideoHeader header;
  DvrVideoInitHeader(&header, DVR_VIDEO_CODEC_H264, 1920, 1080, 1, BENCH_CAMERA_FPS);
  header.flags = key ? DVR_VIDEO_FLAG_KEY : 0;
  header.parameterBytes = (uint32_t)params;
  memcpy(frame->record, &header, sizeof header);
  uint8_t *p = frame->record + sizeof header, *u = p + params;
  for (size_t n = first; n < last; ++n) {
    const size_t begin = NalStart(clip, codes[n]);
    const size_t end = n + 1 < count ? NalStart(clip, codes[n + 1]) : size;
    const int type = clip[codes[n] + 3] & 0x1F;
    uint8_t **to = type == 7 || type == 8 ? &p : &u;
    memcpy(*to, clip + begin, end - begin);
    *to += end - begin;
  }
  ++g_frameCount;
  return 0;
}

/* Reads the clip and cuts it into frames at its access unit delimiters (type 9). */
static int LoadClip(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return -1;
  fseek(file, 0, SEEK_END);
  const long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  uint8_t *clip = size > 0 ? malloc((size_t)size) : NULL;
  const int read = clip != NULL && fread(clip, 1, (size_t)size, file) == (size_t)size;
  fclose(file);
  size_t *codes = NULL;
  const size_t count = read ? FindStartCodes(clip, (size_t)size, &codes) : 0;
  size_t delimiters = 0;
  for (size_t n = 0; n < count; ++n) delimiters += (clip[codes[n] + 3] & 0x1F) == 9;
  g_frames = delimiters > 0 ? calloc(delimiters, sizeof *g_frames) : NULL;
  int result = g_frames != NULL ? 0 : -1;
  size_t first = count;
  for (size_t n = 0; result == 0 && n <= count; ++n) {
    if (n < count && (clip[codes[n] + 3] & 0x1F) != 9) continue;
    if (first < n) result = AddFrame(clip, (size_t)size, codes, count, first, n);
    first = n;
  }
  free(codes);
  free(clip);
  return result == 0 && g_frameCount > 0 && g_frames[0].key ? 0 : -1;
}

static int32_t Raise(int camera, Frame *frame, int64_t pts, int discontinuity) {
  _DvrVideoHeader *header = (_DvrVideoHeader *)frame->record;
  char name[16];
  snprintf(name, sizeof name, "cam%04d", camera);
  DvrVideoSetCamera(header, name);
  header->pts = header->dts = pts;
  header->flags = (frame->key ? DVR_VIDEO_FLAG_KEY : 0u) | (discontinuity ? DVR_VIDEO_FLAG_DISCONTINUITY : 0u);
  _EventParmsIn in;
  memset(&in, 0, sizeof in);
  in.size = sizeof in;
  in.version = 1;
  in.length = frame->length;
  in.data = frame->record;
  in.source = BENCH_CAMERA_ID | (uint64_t)camera;
  in.eventClass = EVENT_CLASS_1;
  in.eventType = DVR_VIDEO_EVENT_TYPE;
  SetEventStreamStart(&in, frame->key ? 1 : 0);
  _EventParmsOut out = {sizeof out, 1, 0};
  g_raise(&in, &out);
  return out.result;
}

static void AddNanoseconds(struct timespec *t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

static int Before(const struct timespec *a, const struct timespec *b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void RunCameras(void) {
  const long period = 1000000000L / BENCH_CAMERA_FPS;
  Camera *cameras = calloc((size_t)g_cameras, sizeof *cameras);
  BenchCameraReport report;
  memset(&report, 0, sizeof report);
  if (cameras == NULL) return;
  for (int c = 0; c < g_cameras; ++c) cameras[c].needKey = 1;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    const int closing = g_closing;
    pthread_mutex_unlock(&g_mutex);
    if (closing) break;
    for (int c = 0; c < g_cameras; ++c) {
      Camera *camera = &cameras[c];
      Frame *frame = &g_frames[(report.ticks + (uint64_t)c * (uint64_t)g_frameCount / (uint64_t)g_cameras) %
                               (uint64_t)g_frameCount];
      if (camera->needKey && !frame->key) continue;
      const int32_t result = Raise(c, frame, (int64_t)report.ticks, camera->gap);
      if (result == EVENT_RESULT_OK) {
        ++report.sent;
        report.bytes += (uint64_t)frame->length;
        camera->needKey = camera->gap = 0;
      } else {
        ++report.refused;
        camera->needKey = camera->gap = 1;
      }
    }
    ++report.ticks;
    if (report.ticks % BENCH_CAMERA_FPS == 0 && g_fd >= 0) {
      report.recorderDrops = __atomic_load_n(&g_recorderDrops, __ATOMIC_RELAXED);
      const ssize_t written = write(g_fd, &report, sizeof report);
      (void)written;
    }
    AddNanoseconds(&next, period);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (Before(&next, &now)) {
      ++report.late; /* this period's frames went out late: start the clock again from now */
      next = now;
    } else {
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
  }
  free(cameras);
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  g_raise = in->eventCallback;
  out->id = BENCH_CAMERA_ID;
  out->wantsWorkerThread = 1;
  out->subscriptions[6] = ~0ULL; /* the log class: mp4rec's lines */
  out->wantsWrite = 1;
  const char *fd = getenv(BENCH_CAMERA_FD_VARIABLE);
  const char *count = getenv(BENCH_CAMERA_COUNT_VARIABLE);
  g_fd = fd != NULL ? atoi(fd) : -1;
  g_cameras = count != NULL ? atoi(count) : 0;
  if (g_cameras < 1 || g_cameras > 4096) {
    out->error = 1;
    return 1;
  }
  return 0;
}

int32_t Open(_OpenParmsIn *in, _OpenParmsOut *out) {
  (void)in;
  (void)out;
  const char *clip = getenv(BENCH_CAMERA_CLIP_VARIABLE);
  const int loaded = clip != NULL && LoadClip(clip) == 0;
  pthread_mutex_lock(&g_mutex);
  g_opened = loaded ? 1 : -1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  return loaded ? 0 : 1;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  (void)out;
  if ((in->eventClass & EVENT_CLASS_LOG) == 0 || in->data == NULL || in->length <= 0) return 0;
  const char *text = in->data;
  const size_t length = (size_t)in->length;
  if (memmem(text, length, "mp4rec:", 7) != NULL &&
      (memmem(text, length, "not recorded", 12) != NULL || memmem(text, length, "not recording", 13) != NULL)) {
    __atomic_add_fetch(&g_recorderDrops, 1, __ATOMIC_RELAXED);
  }
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)out;
  if (in->code != IOCTL_WORKER_THREAD) return 0;
  pthread_mutex_lock(&g_mutex);
  while (g_opened == 0 && !g_closing) pthread_cond_wait(&g_changed, &g_mutex);
  const int run = g_opened == 1 && !g_closing;
  pthread_mutex_unlock(&g_mutex);
  if (run) RunCameras();
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  (void)in;
  (void)out;
  pthread_mutex_lock(&g_mutex);
  g_closing = 1;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_mutex);
  return 0;
}

int32_t Unload(_UnloadParmsIn *in, _UnloadParmsOut *out) {
  (void)in;
  (void)out;
  for (int i = 0; i < g_frameCount; ++i) free(g_frames[i].record);
  free(g_frames);
  return 0;
}
