/*
 * The start-up row's marks, shared by the bench supervisor, the baseline host
 * and the bench_start plug-ins. Each copy of the plug-in, bench_start_NNN.so,
 * writes one 4-byte mark per step to the pipe whose descriptor number is in
 * the environment variable below; NNN (0-based, in plug-in order) is its
 * number. Writes of 4 bytes to a pipe never interleave. Plain C99 and C++.
 */
#ifndef DVRCORE_BENCH_START_PROTOCOL_H
#define DVRCORE_BENCH_START_PROTOCOL_H

#include <stdint.h>

#define BENCH_START_FD_VARIABLE "DVRCORE_BENCH_START_FD"
#define BENCH_START_PREFIX "bench_start_"

enum {
  BENCH_MARK_OPEN = 'O',
  BENCH_MARK_CLOSE = 'C',
  BENCH_MARK_UNLOAD = 'U',
  /* the host has started: its broadcast loop runs (the core) or every
   * plug-in is open (the baseline host) */
  BENCH_MARK_RUNNING = 'R'
};

/* The plug-in index of copy `number`: from 8 on, skipping the two IDs with a
 * place of their own in the core (0x60000 opens first, 0x470000 stays mapped). */
static inline unsigned BenchStartIndex(int number) {
  unsigned index = (unsigned)number + 8;
  if (index >= 0x47) ++index;
  return index;
}

typedef struct BenchStartMark {
  uint8_t kind;
  uint8_t padding;
  uint16_t number;
} BenchStartMark;

#endif /* DVRCORE_BENCH_START_PROTOCOL_H */
