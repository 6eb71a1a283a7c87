// STAND-IN for the timer service of the processes layer (process timers,
// receive timeouts and BIF timers), declared in drux/proc/qrts_timer_wheel.h;
// this file goes when the timer service exists.
//
// Without the service there are no timer objects: the sizes of the three
// timer types are 0, so fix_alloc refuses any block of those types as larger
// than its type (an internal error), and the BIF timers use no memory.
#include "drux/proc/qrts_timer_wheel.h"

Uint qrts_timer_type_size(QrtsAlcType) { return 0; }

Uint qrts_bif_timer_memory_size(void) { return 0; }
