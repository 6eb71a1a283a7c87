// STAND-IN for system monitoring as the collector calls it
// (drux/gc/qrts_gc_deps.h); this file goes when the system monitor exists.
//
// Without the monitor no limit is set: nothing is reported. Reaching a
// report anyway ends the runtime.
#include "drux/gc/qrts_gc_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_MONITOR() QRTS_INTERNAL_ERROR("the system monitor is not implemented")

Uint qrts_system_monitor_long_gc = 0;
Uint qrts_system_monitor_large_heap = 0;

void monitor_long_gc(process*, Uint) { QRTS_NO_MONITOR(); }

void monitor_large_heap(process*) { QRTS_NO_MONITOR(); }
