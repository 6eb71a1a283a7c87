// System messages: messages the runtime itself sends to processes from any
// thread, through the system-message dispatcher.
//
// The tracing subsystem owns the dispatcher (its thread, its queue, the other
// kinds of system messages: monitor and profile messages) and completes this
// module. Until processes exist only logger messages arise, and there is
// never a logger process to take them: each one goes straight to standard
// error on the calling thread, as the readable text of its format and
// arguments (qrts_logger_message_text), until the system logger exists.
#pragma once

#include "drux/qmb_term.h"

// Hands a logger message, built in the fragment chain bp, to the system
// logger (the fragments then belong to the dispatcher). from is the sending
// process or port, or NIL. Returns 0.
int qrts_queue_error_logger_message(Term from, Term msg, HeapFragment* bp);

// The system logger setting: a local pid, logger (the process registered
// under that name) or undefined (logging off).
Term qrts_get_system_logger(void);
