// The initial size of process dictionaries, a start-up setting (-hpds).
#pragma once

#include "base/qrts_base.h"

// Slots of a new process dictionary: a power of two, at least 2 (default 8).
extern Uint qrts_pd_initial_size;

// n <= 0 (or beyond 2^31 - 1) is refused (0); otherwise the size becomes the smallest power of two
// >= n, at least 2, and 1 is returned.
int qrts_pd_set_initial_size(Sint64 n);
