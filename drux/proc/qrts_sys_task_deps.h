// Services of other layers that system tasks run, and that are not in the
// tree yet. Each declaration is the interface its layer offers; the groups
// go, replaced by their layers' own headers, as they arrive:
//   table fixations              term storage tables
//   trace messages               tracing
// Until then each group is defined in a stand-in file of its own
// (drux/standin/) that does what the service does in a runtime without its
// objects, and fails loudly where it cannot answer truthfully.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// ---------------------------------------------------------------------------
// Table fixations

// Frees p's fixation on a table; returns the reductions used.
int qrts_db_execute_free_fixation(process* p, void* fixation);

// ---------------------------------------------------------------------------
// Trace messages

// Delivers the trace messages buffered while p ran a native function; locks:
// what the caller holds on p. Returns the reductions used.
int qrts_flush_trace_messages(process* p, Uint32 locks);
