// STAND-IN for the callback timers of the processes layer (see
// drux/dist/qrts_ext_deps.h); this file goes when timers exist.
//
// Node entries whose last reference went away are removed the delayed
// node-table GC time later by such a timer. Without timers that delay cannot
// be kept, so starting one ends the runtime; the delays 0 (remove at once)
// and infinity (never remove) work without timers.
#include "drux/dist/qrts_ext_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_start_timer_callback(Sint64 ms, void (*func)(void* arg), void* arg)
{
    QRTS_INTERNAL_ERROR("callback timers are not implemented");
}
