// Signal handling on behalf of processes that execute on dirty schedulers:
// such a process is not scheduled, so one of the dirty-process signal
// handler processes (drux/sig/qrts_signal_queue.h) handles its signals for
// it through the built-in function below.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"

// qrts_internal:dirty_process_handle_signals(Pid), callable by the handler
// processes only (others fail with notsup): false for anything but a local
// pid, noproc when there is no such process, normal when it does not
// execute dirty (it handles its signals itself), ok when no signals wait or
// all were handled, busy while another party handles them, more when some
// are left for another call.
Term qrts_internal_dirty_process_handle_signals_1(process* c_p, Term* args, QrtsCodePtr I = nullptr);
