// STAND-IN for the trace control word of match specifications
// (drux/db/qrts_db.h); this file goes when match specifications trace.
//
// Only match-specification tracing and system_flag(trace_control_word, _),
// both refused until then, change the word: it keeps its initial 0.
#include "drux/db/qrts_db.h"

Uint32 db_get_trace_control_word(void) { return 0; }
