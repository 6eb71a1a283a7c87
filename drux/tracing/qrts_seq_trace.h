// Sequential tracing's built-in functions (rows of drux/code/qrts_bif_list.h)
// and the system seq tracer. The events and the stamping of tokens are
// declared in drux/trace/qrts_trace.h.
#pragma once

#include "drux/proc/qrts_process.h"

// seq_trace(Key, Value): the old value. Keys send, receive, print,
// timestamp, strict_monotonic_timestamp and monotonic_timestamp (true or
// false), label (any term), serial ({Prev, Curr}) and sequential_trace_token
// ([]: the token goes); anything else badarg.
Term seq_trace_2(process* p, Term* args, QrtsCodePtr I);
// seq_trace_info(Item): {Item, Value}; [] for label and serial without a
// token.
Term seq_trace_info_1(process* p, Term* args, QrtsCodePtr I);
// seq_trace_print(Msg), seq_trace_print(Label, Msg): reports a print event
// of the process's chain (with Label: only when it is the token's label);
// false without one.
Term seq_trace_print_1(process* p, Term* args, QrtsCodePtr I);
Term seq_trace_print_2(process* p, Term* args, QrtsCodePtr I);

// system_flag(sequential_tracer, Tracer): Tracer false, a pid or {Module,
// State}; the previous tracer (false for none), or THE_NON_VALUE for a
// tracer that does not convert or does not want events.
Term qrts_set_system_seq_tracer(process* p, Term tracer);
