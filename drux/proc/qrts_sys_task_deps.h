// Services of other layers that system tasks run, and that are not in the
// tree yet. Each declaration is the interface its layer offers; the groups
// go, replaced by their layers' own headers, as they arrive:
//   old code and literal areas   code loading (check_process_code, the
//                                copy of literals out of an area being
//                                released)
//   table fixations              term storage tables
//   trace messages               tracing
// Until then each group is defined in a stand-in file of its own
// (drux/standin/) that does what the service does in a runtime without its
// objects, and fails loudly where it cannot answer truthfully.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"

// ---------------------------------------------------------------------------
// Old code and literal areas

// Whether p still uses old code of module: true or false, or the non-value
// when finding out needs a collection while p's collection is disabled.
// Adds the reductions spent to *reds (at most about budget).
Term qrts_check_process_code(process* p, Term module, int* reds, int budget);
// The literal area that processes are asked to copy out of, or null.
QrtsLiteralArea* qrts_copy_literals_area(void);
// Non-zero when p refers into [start, start + size bytes); adds the
// reductions spent to *reds.
int qrts_check_copy_literals_gc_need(process* p, int* reds, char* start, Uint size);
// The most reductions that check may take on p.
int qrts_check_copy_literals_gc_need_max_reds(process* p);
// Copies the literals of the area being released into p's heap: ok, or the
// non-value when it must be retried (on a dirty scheduler when it set
// F_DIRTY_COPY_LITERALS, else once collection is enabled again). Adds the
// reductions spent to *reds.
Term qrts_copy_literals_gc(process* p, int* reds, int budget);

// ---------------------------------------------------------------------------
// Table fixations

// Frees p's fixation on a table; returns the reductions used.
int qrts_db_execute_free_fixation(process* p, void* fixation);

// ---------------------------------------------------------------------------
// Trace messages

// Delivers the trace messages buffered while p ran a native function; locks:
// what the caller holds on p. Returns the reductions used.
int qrts_flush_trace_messages(process* p, Uint32 locks);
