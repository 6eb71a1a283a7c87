// Logger messages: how the runtime reports errors, warnings and information
// to the user. Each report is a message {log, Level, Format, Args, Meta}
// built in a heap fragment of its own and handed to the system-message
// dispatcher, which delivers it to the logger process or, with no logger, to
// standard error.
//
// Callers compose their text in a logger buffer (a DsBuf filled with
// qrts_dsprintf) that the send function consumes, or pass a NUL-terminated
// text. The senders may be called from any thread, scheduler or not; they
// never fail (running out of memory ends the runtime).
//
// The message:
//   Level   error, warning or info; the warning senders use the atom in
//           qrts_error_logger_warnings (flag -W).
//   Format  "~s~n" for the text senders, with Args [Text]; the text as
//           Format, with Args a copy of the caller's term, for
//           qrts_send_error_term_to_logger. Texts are lists of byte values.
//   Meta    #{error_logger => #{emulator => true, tag => Tag},
//             gl => GroupLeader (unless NIL),
//             pid => the process (else the port) the calling scheduler
//                    thread runs (when there is one),
//             time => the system time in microseconds}
//           with Tag error, warning_msg or info_msg by Level.
#pragma once

#include "base/qrts_printf.h"
#include "drux/qmb_term.h"

// The atom the logger's warnings are reported as: warning, or error or info
// by -W. A setting start-up writes before any thread that logs starts.
extern Term qrts_error_logger_warnings;

// Upward hook into the schedulers, filled by start-up
// (sys/start/qrts_layers.cpp, the terms' step): the process the calling
// scheduler thread runs, else the port it serves; NIL on any other thread.
extern Term (*qrts_logger_sender_hook)(void);

// Upward hook into the system-message dispatcher (drux/trace/qrts_sys_msg.h,
// qrts_queue_error_logger_message), filled by start-up (the terms' step):
// hands the message built in the fragment chain bp, from sender, to the
// system logger; the fragments then belong to the dispatcher. Returns 0.
extern int (*qrts_logger_queue_hook)(Term from, Term msg, HeapFragment* bp);

// A logger buffer: 256 bytes holding an empty text, growing in steps of 256
// bytes (memory type logger_dsbuf). Consumed by the send function it is
// given to.
DsBuf* qrts_create_logger_dsbuf(void);
// A temporary buffer of size bytes (256 for 0), growing the same way (memory
// type tmp_dsbuf), and its release.
DsBuf* qrts_create_tmp_dsbuf(Uint size);
void qrts_destroy_tmp_dsbuf(DsBuf* ds);

// Each sends the buffer's text (its used length) and frees the buffer.
// Every sender returns 0.
int qrts_send_error_to_logger(Term gl, DsBuf* ds);
int qrts_send_warning_to_logger(Term gl, DsBuf* ds);
int qrts_send_info_to_logger(Term gl, DsBuf* ds);
int qrts_send_error_to_logger_nogl(DsBuf* ds);
int qrts_send_warning_to_logger_nogl(DsBuf* ds);
int qrts_send_info_to_logger_nogl(DsBuf* ds);
// Each sends the bytes of a NUL-terminated text.
int qrts_send_error_to_logger_str(Term gl, const char* text);
int qrts_send_warning_to_logger_str(Term gl, const char* text);
int qrts_send_info_to_logger_str(Term gl, const char* text);
int qrts_send_error_to_logger_str_nogl(const char* text);
int qrts_send_warning_to_logger_str_nogl(const char* text);
int qrts_send_info_to_logger_str_nogl(const char* text);
// An error whose Format is the buffer's text and whose Args is a copy of
// args; frees the buffer.
int qrts_send_error_term_to_logger(Term gl, DsBuf* ds, Term args);

// The message every sender builds, in a new heap fragment (*fragment):
// Format "~s~n" and Args [Text] when args is THE_NON_VALUE, else Format Text
// and Args a copy of args. gl and sender are NIL when absent; gl is copied.
// The senders pass the calling thread's running process or port as sender.
Term qrts_logger_message(Term level, Term gl, Term sender, const byte* text, Uint len, Term args,
                         HeapFragment** fragment);

// The readable text of a logger message {log, Level, Format, Args, Meta},
// appended to ds: Format with its directives filled from Args in order (~s
// a string, ~p and ~w any term, ~n a newline, ~~ a tilde; the modifier t is
// accepted before s, p and w). False, with ds as it was, for a message of
// another shape, a directive of another kind or arguments that do not fit.
bool qrts_logger_message_text(DsBuf* ds, Term msg);
