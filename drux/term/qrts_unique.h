// Unique integers (unique_integer/0,1) and strictly monotonic integers.
//
// A unique integer is v = t + c * 2^L for the thread id t of the thread that
// made it and that thread's own counter value c, with L the bits of the
// highest thread id: no two are equal within a run, and no shared counter is
// touched on a scheduler. Threads without scheduler data have t = 0 and
// share one atomic counter. As a term it is v - 2^59 (so the first value of
// a thread without scheduler data is the smallest small integer), or v + 1
// with the positive flag. Unique integers of different threads are not
// ordered.
//
// A strictly monotonic integer comes from one counter shared by all threads,
// incremented with full barriers: raw values 0, 1, 2... in the order of the
// increments. As a term it is raw - 2^59, or raw + 1 with the positive flag.
//
// The raw forms serve callers that build the term elsewhere (the native
// function interface, trace timestamps): get the raw value, size the term,
// build it.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// The raw pair of a unique integer: thread id, counter value.
#define QRTS_UNIQUE_RAW_WORDS 2

void qrts_raw_get_unique_integer(Uint64 raw[QRTS_UNIQUE_RAW_WORDS]);
// Heap words of the term: 0 (a small integer), 2 or 3 (a bignum).
Uint qrts_raw_unique_integer_heap_size(const Uint64 raw[QRTS_UNIQUE_RAW_WORDS], int positive);
// Builds the term at *hpp and advances *hpp by the words it used.
Term qrts_raw_make_unique_integer(Term** hpp, const Uint64 raw[QRTS_UNIQUE_RAW_WORDS], int positive);

Sint64 qrts_raw_get_unique_monotonic_integer(void);
// Heap words of the term: 0 or 2.
Uint qrts_raw_unique_monotonic_integer_heap_size(Sint64 raw, int positive);
Term qrts_raw_make_unique_monotonic_integer_value(Term** hpp, Sint64 raw, int positive);

// The smallest value either kind takes: MIN_SMALL.
Sint64 qrts_get_min_unique_integer(void);
Sint64 qrts_get_min_unique_monotonic_integer(void);

// The built-in functions unique_integer/0 and unique_integer/1 (a list of
// the atoms monotonic and positive, in any order and number).
Term unique_integer_0(process* p, Term* args, QrtsCodePtr I = nullptr);
Term unique_integer_1(process* p, Term* args, QrtsCodePtr I = nullptr);

// For the runtime's internal-state built-in functions:
// the unique integer (without the positive flag) of the raw pair given as two
// integers in 0..2^64-1, or THE_NON_VALUE when either is no such integer;
Term qrts_debug_make_unique_integer(process* p, Term thr_id, Term value);
// sets the monotonic counter from a signed or unsigned 64-bit integer term:
// 1, or 0 when the term is no such integer;
int qrts_debug_set_unique_monotonic_integer_state(Term state);
// the monotonic counter as a signed integer term.
Term qrts_debug_get_unique_monotonic_integer_state(process* p);
