// The trace built-in functions (rows of drux/code/qrts_bif_list.h).
#pragma once

#include "drux/proc/qrts_process.h"

// trace(Tracee, How, FlagList) on the legacy session, and trace(Session,
// Tracee, How, FlagList): the number of processes and ports changed.
// Tracee is a local pid or port, or processes, existing_processes,
// new_processes, ports, existing_ports, new_ports, all, existing or new
// (each process or port keeps the flags that apply to it); an invalid flag
// list is badarg with badopt, an unknown
// session badarg with session, a process traced by another tracer of the
// session badarg (with a note to the logger). Full BIFs: the table forms
// let go of the caller's main lock while thread progress is blocked, which
// only a caller whose heap and stack tops are in the process allows
// (another process may then build a message on its heap).
Term qrts_internal_trace_3(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_trace_4(process* p, Term* args, QrtsCodePtr I);
// trace_info(Tracee, Item) and trace_info(Session, Tracee, Item) for the
// items flags and tracer of a local pid or port (undefined when it is
// gone) or of the new-process or new-port default: {flags, List} or
// {tracer, Tracer} ([] when none); the match_spec of send and receive
// (false when off, true without a specification); functions and on_load.
Term trace_info_2(process* p, Term* args, QrtsCodePtr I);
Term qrts_internal_trace_info_3(process* p, Term* args, QrtsCodePtr I);
// trace_session_create(Name, Tracer, []): the handle {Ref, {Name, WeakId}};
// Tracer undefined, a pid or {Module, State}.
Term qrts_internal_trace_session_create_3(process* p, Term* args, QrtsCodePtr I);
// trace_session_destroy(Session): true, or false when it was destroyed
// already. A full BIF, as trace/3: its breakpoints are removed with thread
// progress blocked.
Term qrts_internal_trace_session_destroy_1(process* p, Term* args, QrtsCodePtr I);
// trace_delivered(Tracee): a reference Ref at once; {trace_delivered,
// Tracee, Ref} arrives after every trace message sent before the call.
// Tracee is a local pid or all.
Term trace_delivered_1(process* p, Term* args, QrtsCodePtr I);
