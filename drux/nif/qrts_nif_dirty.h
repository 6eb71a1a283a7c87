// Dirty NIF calls, as the dirty schedulers run them.
//
// The NIF subsystem owns them and completes this header (NIF scheduling, the
// NIF environment around the call).
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

struct QrtsSchedulerData;

// Runs the NIF call recorded at I (p's native-function record) on the calling
// dirty scheduler with the arguments in reg, leaving p's pc at the
// continuation. Returns non-zero when p is exiting afterwards.
int qrts_call_dirty_nif(QrtsSchedulerData* esdp, process* p, QrtsCodePtr I, Term* reg);
