// STAND-IN for the record of calls (drux/trace/qrts_trace.h); this file
// goes when it exists.
//
// A process records its calls only after process_flag set it up, which
// cannot happen yet: reaching this ends the runtime.
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

void save_calls(process* p, const export_* e) { QRTS_INTERNAL_ERROR("tracing is not implemented"); }
