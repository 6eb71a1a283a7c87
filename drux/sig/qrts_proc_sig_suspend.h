// Suspend requests, as the dirty schedulers use them.
//
// The signals subsystem owns them and completes this header (suspend and
// resume signals, their handling in the signal queues).
#pragma once

#include "drux/proc/qrts_process.h"

// Completes the suspend requests that arrived while p ran a dirty call, if
// any; returns at once when none is pending.
void qrts_proc_sig_handle_pending_suspend(process* p);
