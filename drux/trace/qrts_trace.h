// Tracing, as far as messages, signal queues and generated code call it:
// sequential tracing of sends, the long-message-queue monitoring, and the
// record of a process's calls.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"
#include "drux/qmb_term.h"

// Trace flag bits of a process's trace_flags read here.
#define QRTS_TRACE_FLAG_SENSITIVE 0x8  // nothing of the process shows in dumps
#define QRTS_TRACE_FLAG_RECEIVE 0x20

#define QRTS_SEQ_TRACE_SEND 1

// Before a traced send: advances the process's sequential-trace clock and
// writes Serial, From and LastCnt into its token.
void seq_trace_update_serial(process* p);
// Delivers one sequential-trace event of kind for message to receiver
// (sender: the sending process or null; exit_from: NIL or an exit's from).
void seq_trace_output_generic(Term token, Term message, Uint kind, Term receiver, process* sender, Term exit_from);

// The message-queue length at which a process whose signal-queue flags ask
// for it (QRTS_SIGQ_LONG_MSGQ_ON) is reported, and the report.
extern Sint qrts_system_monitor_long_msgq_on_len;
void monitor_long_msgq_on(process* p);

// Appends the called export to the saved-calls buffer of a process that
// records its calls (nothing for a sensitive process).
void save_calls(process* p, const export_* e);
