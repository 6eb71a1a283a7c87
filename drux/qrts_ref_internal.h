// What the reference, magic-reference table and unique-integer modules share
// among themselves: their parts of qrts_bif_unique_init.
#pragma once

#include "drux/qrts_base.h"

// The n + 1 magic-reference table slots, n the number of normal schedulers.
void qrts_magic_ref_tables_init(int schedulers);

// The unique-integer layout for the highest thread id, and the global unique
// and monotonic counters.
void qrts_unique_init(Uint32 highest_thr_id);
