// Trace events that the services raise themselves (the processes' own
// events are declared in drux/trace/qrts_trace.h): sends.
#pragma once

#include "drux/proc/qrts_process.h"

// p, traced for send, sent msg to the pid to: {trace, P, send, Msg, To}, or
// send_to_non_existing_process when no such process exists.
void qrts_trace_send(process* p, Term to, Term msg, bool exists);
