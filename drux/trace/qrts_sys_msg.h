// System messages: messages the runtime itself sends to processes from any
// thread, through the system-message dispatcher thread, in the order they
// were queued: logger messages to the system logger, and messages to a
// given process. A logger message that no logger process takes is printed
// on standard error once, as the readable text of its format and arguments
// (qrts_logger_message_text): on the calling thread when no process is
// registered as logger (or the dispatcher does not run yet), so that it
// comes in order with the program's own output.
#pragma once

#include "drux/qmb_term.h"

// Hands a logger message, built in the fragment chain bp, to the system
// logger (the fragments then belong to the dispatcher). from is the sending
// process or port, or NIL. Returns 0.
int qrts_queue_error_logger_message(Term from, Term msg, HeapFragment* bp);

// A message to the local pid to from from, built in the fragment chain bp
// (which then belongs to the dispatcher); dropped when to is gone.
void qrts_send_sys_msg_proc(Term from, Term to, Term msg, HeapFragment* bp);

// The system logger setting: a local pid, logger (the process registered
// under that name; the first value) or undefined (logging off). A logger
// pid whose process is gone falls back to logger.
Term qrts_get_system_logger(void);
// Sets it and answers the previous value; THE_NON_VALUE (and nothing set)
// for any other value.
Term qrts_set_system_logger(Term logger);

// Calls fn with the receiver (a local pid, or the logger setting for a
// logger message) and the fragments of every message still queued, under
// the queue's mutex; for debug walks.
void qrts_debug_sys_msg_foreach(void (*fn)(Term to, HeapFragment* bp, void* arg), void* arg);

// Starts the dispatcher thread (with the schedulers).
void qrts_start_sys_msg_dispatcher(void);
