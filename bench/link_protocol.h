/*
 * The packets of the supervisor-link rows, shared by the bench supervisor
 * (bench/link_rows.cpp), the baseline receiver it forks, and the bench_link
 * plug-in. Every packet starts with the 16-byte supervisor header; `aux`
 * carries a sequence number where one is named. Plain C99 and C++.
 */
#ifndef DVRCORE_BENCH_LINK_PROTOCOL_H
#define DVRCORE_BENCH_LINK_PROTOCOL_H

#include <stdint.h>

#include "dvrcore_plugin.h"

/* The bench_link plug-in's ID: plug-in index 1. */
#define BENCH_LINK_ID    0x10000ULL
#define BENCH_LINK_INDEX 1u

enum {
  /* supervisor -> peer, payload {count, length}: the next `count` SINK packets
   * are `length` bytes long; the peer answers REPORT after the last one. */
  BENCH_CMD_ARM = 100,
  /* supervisor -> peer, aux = sequence number from 0; the first and the last
   * payload byte carry the sequence number's low byte. */
  BENCH_CMD_SINK = 101,
  /* supervisor -> peer: answered at once by a copy of the whole packet. */
  BENCH_CMD_ECHO = 102,
  /* supervisor -> peer, payload {count, length}: the peer sends `count`
   * MESSAGE packets of `length` bytes, aux = sequence number from 0. */
  BENCH_CMD_PRODUCE = 103,
  /* peer -> supervisor, payload {count, errors}: what the sink packets held. */
  BENCH_CMD_REPORT = 110,
  /* peer -> supervisor: one produced message. */
  BENCH_CMD_MESSAGE = 111,
  /* plug-in -> supervisor: the core's broadcast loop runs (start complete). */
  BENCH_CMD_RUNNING = 112
};

/* The payload of ARM, PRODUCE and REPORT. */
typedef struct BenchLinkCounts {
  uint32_t count;
  uint32_t value; /* length (ARM, PRODUCE) or errors (REPORT) */
} BenchLinkCounts;

/* The sink check shared by the plug-in and the baseline receiver: true when a
 * SINK packet is the one expected next. */
static inline int BenchSinkPacketOk(const uint8_t *packet, uint32_t received, uint32_t expectedLength,
                                    uint32_t expectedSequence) {
  const _IpcPacketHeader *header = (const _IpcPacketHeader *)packet;
  const uint8_t mark = (uint8_t)expectedSequence;
  return received == expectedLength && header->length == expectedLength && header->aux == expectedSequence &&
         (expectedLength == IPC_HEADER_SIZE || (packet[IPC_HEADER_SIZE] == mark && packet[expectedLength - 1] == mark));
}

#endif /* DVRCORE_BENCH_LINK_PROTOCOL_H */
