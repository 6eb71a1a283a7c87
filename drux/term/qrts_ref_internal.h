// What the reference, magic-reference table and unique-integer modules share
// among themselves: the start-up state that qrts_bif_unique_init sets
// (drux/term/qrts_ref_init.cpp) and the tables' part of it.
#pragma once

#include "base/qrts_base.h"
#include "threads/include/internal/qthr_atomic.h"

// The counter value every reference counter starts from, derived from the
// wall clock. Written once at start-up, read-only afterwards.
extern Uint64 qrts_ref_start_value;

// The reference counter of threads without scheduler data.
extern qthr_atomic qrts_global_ref_counter;

// The layout of a unique integer's value v = t + c * 2^L, fixed at start-up:
// the counter value c goes above the L bits of the thread id t.
struct QrtsUniqueLayout {
    int left_shift;   // L: the bits of the highest thread id
    int right_shift;  // 64 - L: where the counter's bits above 64 start
    Uint64 mask;      // 2^L - 1: the counter bits above 64 bits
    Uint32 highest_thr_id;
};
extern QrtsUniqueLayout qrts_unique_layout;

// The unique-integer counter of threads without scheduler data.
extern qthr_atomic qrts_unique_global_counter;

// The monotonic counter, shared by every thread.
extern qthr_atomic qrts_unique_monotonic_counter;

// The n + 1 magic-reference table slots, n the number of normal schedulers.
void qrts_magic_ref_tables_init(int schedulers);
