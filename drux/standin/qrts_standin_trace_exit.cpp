// STAND-IN for tracing's side of process exit (see
// drux/proc/qrts_proc_exit_deps.h); this file goes when tracing exists.
//
// Only tracing gives a process tracer references or stores trace data in
// its process-specific data: the exit calls these only then, and reaching
// them ends the runtime. A process without trace data has nothing to free.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_TRACE() QRTS_INTERNAL_ERROR("tracing is not implemented")

void qrts_trace_exiting(process* p, Uint32 plocks, Term reason) { QRTS_NO_TRACE(); }

Sint qrts_tracer_refs_delete_dead(process* p) { QRTS_NO_TRACE(); }

void qrts_trace_exited(process* p) { QRTS_NO_TRACE(); }

void qrts_trace_change_state_drop(qmb_mesg* sig) { QRTS_NO_TRACE(); }

Uint qrts_trace_change_state_size(qmb_mesg* sig) { QRTS_NO_TRACE(); }

void qrts_trace_free_proc_data(process* p)
{
    static const int slots[] = {QRTS_PSD_SAVED_CALLS_BUF, QRTS_PSD_CALL_TIME_BP, QRTS_PSD_CALL_MEMORY_BP,
                                QRTS_PSD_LONG_MSGQ_TRACE};
    for (int slot : slots)
        if (qrts_psd_get(p, slot))
            QRTS_NO_TRACE();
}
