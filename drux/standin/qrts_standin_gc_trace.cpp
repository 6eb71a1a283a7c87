// STAND-IN for tracing and system monitoring as the collector calls them
// (drux/gc/qrts_gc_deps.h); this file goes when tracing exists.
//
// Without tracing no process is traced and no system-monitor limit is set:
// nothing is reported. Reaching a report anyway ends the runtime.
#include "drux/gc/qrts_gc_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_TRACE() QRTS_INTERNAL_ERROR("tracing is not implemented")

Uint qrts_system_monitor_long_gc = 0;
Uint qrts_system_monitor_large_heap = 0;

bool qrts_gc_is_traced(process*) { return false; }

void qrts_trace_gc(process*, Term, Uint) { QRTS_NO_TRACE(); }

void monitor_long_gc(process*, Uint) { QRTS_NO_TRACE(); }

void monitor_large_heap(process*) { QRTS_NO_TRACE(); }
