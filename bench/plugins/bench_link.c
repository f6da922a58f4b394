/*
 * bench_link: the plug-in of the supervisor-link rows. It is the far end of
 * the bench supervisor's packets (bench/link_protocol.h):
 *   - ARM and SINK packets are counted and checked on the I/O service thread
 *     inside IOCTL; after the armed count it sends one REPORT;
 *   - an ECHO packet is copied into a malloc'ed buffer and sent straight back;
 *   - PRODUCE hands a job to the worker thread, which raises the messages one
 *     after the other as fast as the core takes them;
 *   - the core's "successfully started" log line, delivered through Write on
 *     the main thread, is answered by one RUNNING packet, so the supervisor
 *     measures a core whose start is complete.
 * Sink state belongs to the I/O service thread alone (IOCTL_IPC_PACKET runs
 * only there); the produce job and the closing flag are guarded by jobMutex.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "../link_protocol.h"
#include "bench_plugin.h"

static PluginEventCallbackFn g_raise;

/* I/O service thread only. */
static uint32_t g_sinkExpected;
static uint32_t g_sinkLength;
static uint32_t g_sinkSeen;
static uint32_t g_sinkErrors;

static pthread_mutex_t jobMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t jobChanged = PTHREAD_COND_INITIALIZER; /* paired with jobMutex */
static uint32_t g_jobCount;                                  /* guarded by jobMutex; 0: no job */
static uint32_t g_jobLength;                                 /* guarded by jobMutex */
static int g_closing;                                        /* guarded by jobMutex */

static void SendHeaderAndCounts(uint32_t command, uint32_t aux, uint32_t count, uint32_t value) {
  const uint32_t length = IPC_HEADER_SIZE + sizeof(BenchLinkCounts);
  uint8_t *packet = (uint8_t *)malloc(length);
  if (packet == NULL) return;
  _IpcPacketHeader header = {length, 0, command, aux};
  BenchLinkCounts counts = {count, value};
  memcpy(packet, &header, sizeof header);
  memcpy(packet + IPC_HEADER_SIZE, &counts, sizeof counts);
  BenchSendToSupervisor(g_raise, BENCH_LINK_ID, packet, length);
}

static BenchLinkCounts CountsOf(const uint8_t *packet, uint32_t length) {
  BenchLinkCounts counts = {0, 0};
  if (length >= IPC_HEADER_SIZE + sizeof counts) memcpy(&counts, packet + IPC_HEADER_SIZE, sizeof counts);
  return counts;
}

static void OnPacket(uint8_t *packet, uint32_t length) {
  _IpcPacketHeader header;
  memcpy(&header, packet, sizeof header);
  switch (header.command) {
    case BENCH_CMD_ARM: {
      const BenchLinkCounts counts = CountsOf(packet, length);
      g_sinkExpected = counts.count;
      g_sinkLength = counts.value;
      g_sinkSeen = 0;
      g_sinkErrors = 0;
      break;
    }
    case BENCH_CMD_SINK:
      if (!BenchSinkPacketOk(packet, length, g_sinkLength, g_sinkSeen)) ++g_sinkErrors;
      if (++g_sinkSeen == g_sinkExpected) SendHeaderAndCounts(BENCH_CMD_REPORT, 0, g_sinkSeen, g_sinkErrors);
      break;
    case BENCH_CMD_ECHO: {
      uint8_t *copy = (uint8_t *)malloc(length);
      if (copy == NULL) break;
      memcpy(copy, packet, length);
      BenchSendToSupervisor(g_raise, BENCH_LINK_ID, copy, length);
      break;
    }
    case BENCH_CMD_PRODUCE: {
      const BenchLinkCounts counts = CountsOf(packet, length);
      pthread_mutex_lock(&jobMutex);
      g_jobCount = counts.count;
      g_jobLength = counts.value < IPC_HEADER_SIZE ? IPC_HEADER_SIZE : counts.value;
      pthread_cond_signal(&jobChanged);
      pthread_mutex_unlock(&jobMutex);
      break;
    }
    default:
      break;
  }
}

/* Worker thread: raises each job's messages; returns once Close has been called. */
static void RunWorker(void) {
  for (;;) {
    pthread_mutex_lock(&jobMutex);
    while (g_jobCount == 0 && !g_closing) pthread_cond_wait(&jobChanged, &jobMutex);
    const uint32_t count = g_jobCount;
    const uint32_t length = g_jobLength;
    const int closing = g_closing;
    g_jobCount = 0;
    pthread_mutex_unlock(&jobMutex);
    if (closing) return;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t *packet = (uint8_t *)malloc(length);
      if (packet == NULL) break;
      _IpcPacketHeader header = {length, 0, BENCH_CMD_MESSAGE, i};
      memcpy(packet, &header, sizeof header);
      if (length > IPC_HEADER_SIZE) {
        packet[IPC_HEADER_SIZE] = (uint8_t)i;
        packet[length - 1] = (uint8_t)i;
      }
      /* Anything but OK: the link is gone. */
      if (BenchSendToSupervisor(g_raise, BENCH_LINK_ID, packet, length) != EVENT_RESULT_OK) break;
    }
  }
}

int32_t Load(_LoadParmsIn *in, _LoadParmsOut *out) {
  g_raise = in->eventCallback;
  out->id = BENCH_LINK_ID;
  out->subscriptions[6] = ~0ULL; /* the log class */
  out->wantsWorkerThread = 1;
  out->wantsWrite = 1;
  return 0;
}

int32_t Write(_WriteParmsIn *in, _WriteParmsOut *out) {
  (void)out;
  if (BenchIsStartedLine(in)) SendHeaderAndCounts(BENCH_CMD_RUNNING, 0, 0, 0);
  return 0;
}

int32_t Close(_CloseParmsIn *in, _CloseParmsOut *out) {
  (void)in;
  (void)out;
  pthread_mutex_lock(&jobMutex);
  g_closing = 1;
  pthread_cond_signal(&jobChanged);
  pthread_mutex_unlock(&jobMutex);
  return 0;
}

int32_t IOCTL(_IoctlParmsIn *in, _IoctlParmsOut *out) {
  (void)out;
  if (in->code == IOCTL_WORKER_THREAD) {
    RunWorker();
  } else if (in->code == IOCTL_IPC_PACKET && in->data.pointer != NULL && in->data.length >= IPC_HEADER_SIZE) {
    OnPacket((uint8_t *)in->data.pointer, in->data.length);
  }
  return 0;
}
