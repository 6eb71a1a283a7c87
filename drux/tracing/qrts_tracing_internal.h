// What the files of tracing share among themselves.
#pragma once

#include "drux/tracing/qrts_tracing.h"
#include "threads/include/internal/qthr_mutex.h"

// A read/write mutex of the frequent-read kind with rank; a failure ends
// the runtime.
void qrts_tracing_init_rwmutex(qthr_rwmutex* lock, qthr_lock_rank rank);

// The tracer modules' callback cache, empty.
void qrts_init_tracer_cache(void);

// The new-process defaults of every session and the system seq tracer.
// When the session list's lock is taken too, it comes first.
extern qthr_rwmutex qrts_sys_trace_lock;
