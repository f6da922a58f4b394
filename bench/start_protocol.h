/*
 * The start-up rows' marks, shared by the bench supervisor, the baseline host
 * and the bench_start plug-ins. Each copy of the plug-in, bench_start_NNN.so,
 * writes one 4-byte mark per step to the pipe whose descriptor number is in
 * the environment variable below; NNN (0-based, in plug-in order) is its
 * number. Writes of 4 bytes to a pipe never interleave. Plain C99 and C++.
 */
#ifndef DVRCORE_BENCH_START_PROTOCOL_H
#define DVRCORE_BENCH_START_PROTOCOL_H

#include <stdint.h>

#define BENCH_START_FD_VARIABLE "DVRCORE_BENCH_START_FD"
/* How many copies are staged (at most 255); the copy numbered one less is the last. */
#define BENCH_START_COPIES_VARIABLE "DVRCORE_BENCH_START_COPIES"
#define BENCH_START_MAX_COPIES      255
#define BENCH_START_PREFIX          "bench_start_"

enum {
  BENCH_MARK_OPEN = 'O',
  BENCH_MARK_CLOSE = 'C',
  BENCH_MARK_UNLOAD = 'U',
  /* the host has started: its broadcast loop runs (the core) or every
   * plug-in is open (the baseline host) */
  BENCH_MARK_RUNNING = 'R'
};

/* The plug-in index of copy `number`: 1 to 255. */
static inline unsigned BenchStartIndex(int number) { return (unsigned)number + 1; }
/* Its ID: the index, and 1 in the low bits, so that no copy has one of the two
 * IDs with a place of their own in the core (0x60000 opens first, 0x470000
 * stays mapped). */
static inline uint64_t BenchStartId(int number) { return ((uint64_t)BenchStartIndex(number) << 16) | 1u; }

typedef struct BenchStartMark {
  uint8_t kind;
  uint8_t padding;
  uint16_t number;
} BenchStartMark;

#endif /* DVRCORE_BENCH_START_PROTOCOL_H */
