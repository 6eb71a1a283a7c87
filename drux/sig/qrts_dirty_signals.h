// Signal handling on behalf of processes that execute on dirty schedulers:
// such a process is not scheduled, so one of the dirty-process signal
// handler processes (drux/sig/qrts_signal_queue.h) handles its signals for
// it through the built-in function below. A scheduler thread that schedules
// the process in while such a handling is under way waits for it to end.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// qrts_internal:dirty_process_handle_signals(Pid), callable by the handler
// processes only (others fail with notsup): false for anything but a local
// pid, noproc when there is no such process, normal when it does not
// execute dirty (it handles its signals itself), ok when no signals wait or
// all were handled, busy while another party handles them, more when some
// are left for another call.
Term qrts_internal_dirty_process_handle_signals_1(process* c_p, Term* args, QrtsCodePtr I = nullptr);

// Called by a scheduler thread scheduling p in, holding p's main lock, when
// QRTS_SIGQ_HANDLING is set: lets go of the main lock until the handling
// has ended and returns with the lock held again.
void qrts_proc_sig_do_wait_dirty_handle_signals__(process* p);
// The end of a signal handling of p (main lock held): clears
// QRTS_SIGQ_HANDLING and wakes the thread waiting for that, if any.
void qrts_proc_sig_end_handling(process* p);
