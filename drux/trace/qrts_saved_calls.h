// The record of a process's latest calls (process flag save_calls): a ring
// of the export entries it called remotely (a send among them: the send
// instruction calls quimbo:send/2 through its export entry while the
// process records), with marker entries for its receives and receive
// time-outs. It lives in process-specific data
// slot QRTS_PSD_SAVED_CALLS_BUF while the flag is on; the process then runs
// on the save-calls code index, whose address in every export entry
// records the call (save_calls, drux/trace/qrts_trace.h) before making it.
// Only the process itself changes or fills its ring.
#pragma once

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_heap_factory.h"

// The longest ring process_flag(save_calls, N) accepts.
#define QRTS_MAX_SAVE_CALLS 10000

// The marker entries: a received message, a receive time-out.
extern export_ qrts_exp_receive;
extern export_ qrts_exp_timeout;

// Whether p keeps a ring (cheap for the common process without any
// process-specific data).
QRTS_FORCE_INLINE bool qrts_has_saved_calls(const process* p)
{
    // Relaxed: the data pointer and the slot are written by p itself.
    return qthr_atomic_read(const_cast<qthr_atomic*>(&p->proc_data)) &&
           qrts_psd_get(p, QRTS_PSD_SAVED_CALLS_BUF);
}
// Gives p a new empty ring of n entries (0: none) in place of its old one;
// the old one's length (0 when there was none).
Uint qrts_set_saved_calls(process* p, Uint n);
// The saved calls of p built by hf, oldest first: the atoms receive and
// timeout for the markers, else {M, F, A}; false when p keeps no ring.
Term qrts_saved_calls_list(const process* p, QrtsHeapFactory* hf);
