// The table of heap sizes every process heap is taken from, and the
// max_heap_size setting.
#pragma once

#include "drux/qmb_term.h"

// Valid entries of heap_sizes, in words, ascending.
extern Uint heap_sizes[];
extern Uint32 num_heap_sizes;

// Start-up: fills the table (entries 12, 38, then Fibonacci-like growth up
// to entry 22, then 20% steps, up to 2^50 words).
void qrts_init_heap_sizes(void);

// The table entry for size: the smallest entry that holds it (offset 0) or
// the one after that (offset 1); entry 0 for sizes below it. A size beyond
// the table ends the runtime.
Uint qrts_next_heap_size(Uint size, Uint offset);

// The max_heap_size default of new processes, settings start-up writes
// before any process exists: the size in words (0: no limit, -hmax) and the
// flags (kill and report, -hmaxk, -hmaxel, -hmaxib).
extern Uint H_MAX_SIZE;
extern Uint H_MAX_FLAGS;
#define QRTS_H_MAX_FLAG_KILL 0x1
#define QRTS_H_MAX_FLAG_ERROR_LOGGER 0x2
#define QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS 0x4

// A max_heap_size option: a non-negative small integer (the size, with the
// default flags H_MAX_FLAGS), or a map with size and, optionally, kill,
// error_logger and include_shared_binaries set to true or false. 1 when
// accepted (*size, *flags set), else 0.
int qrts_max_heap_size(Term arg, Uint* size, Uint* flags);
