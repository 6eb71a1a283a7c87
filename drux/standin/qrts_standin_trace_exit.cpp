// STAND-IN for the trace-state change signals and the trace data of
// process-specific data at process exit (see drux/proc/qrts_proc_exit_deps.h);
// this file goes when call-time measurement and the trace-state change
// signal exist.
//
// Only those store the data or send the signal: the exit calls these only
// then, and reaching them ends the runtime. A process without trace data
// has nothing to free.
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_TRACE() QRTS_INTERNAL_ERROR("tracing is not implemented")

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
