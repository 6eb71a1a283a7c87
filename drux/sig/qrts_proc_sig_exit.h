// The signal queues of a process that exits or is freed: the signals still
// queued to an exiting process are answered as its death requires (every
// sender that waits for an answer gets one, every monitor or link a signal
// carried is answered as if the process were already dead), the queues are
// freed with the record.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/sig/qrts_message.h"

struct QrtsProcExitContext;

// Handles the non-message signals of the middle queue of an exiting process
// (main lock held, in-queue already fetched, links and monitors released).
// *reds: in the reductions the call may use, out the reductions used.
// Returns 1 when no non-message signal remains, 0 when it must be called
// again.
int qrts_proc_sig_handle_exit(process* p, Sint* reds, QrtsProcExitContext* ctx);

// Frees every element of the message queue and the middle queue, and the
// receive-marker block: the last thing done to the queues of a process.
void qrts_proc_sig_cleanup_queues(process* p);
