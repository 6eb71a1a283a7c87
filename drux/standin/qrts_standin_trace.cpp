// STAND-IN for the long-message-queue monitor and the runnable-process
// profile (drux/trace/qrts_trace.h); this file goes when they exist.
//
// A process asks for long-queue reports or profile reports only after the
// system monitor or the system profile set them up, which cannot happen
// yet: reaching these ends the runtime.
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_TRACE() QRTS_INTERNAL_ERROR("tracing is not implemented")

Sint qrts_system_monitor_long_msgq_on_len = 0;
int qrts_system_profile_runnable_procs = 0;

void monitor_long_msgq_on(process* p) { QRTS_NO_TRACE(); }

void profile_runnable_proc(process* p, Term status) { QRTS_NO_TRACE(); }
