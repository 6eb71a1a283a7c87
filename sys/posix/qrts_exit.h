// Ending the runtime: the exit codes, qrts_exit and the small fatal-error
// reporters. Every way the runtime ends goes through qrts_exit_vv; the first
// caller wins and every later caller parks its own thread for good.
#pragma once

#include <cstdarg>

#include "base/qrts_base.h"

// Exit codes. A non-negative code is the process's exit status.
#define QRTS_EXIT_INTERRUPT (-1)  // exit status 0
#define QRTS_EXIT_ABORT (-2)      // abort() without a crash dump
#define QRTS_EXIT_DUMP (-3)       // crash dump once initialised, then status 1
#define QRTS_EXIT_ERROR (-4)      // crash dump unless -d, once initialised; then abort()

// The format is the runtime's own printf's (%T prints a term, %b sizes an
// integer by its type), which the compiler cannot check: the messages of
// an ending runtime print terms, so qrts_exit and qrts_flush_exit carry no
// printf format attribute.
QRTS_NORETURN void qrts_exit(int code, const char* format, ...);
// As qrts_exit, but once start-up has finished the standard streams and the
// process's exit handlers run too (halt with flushing).
QRTS_NORETURN void qrts_flush_exit(int code, const char* format, ...);
QRTS_NORETURN void qrts_exit_vv(int code, int flush, const char* format, va_list args);
// Ends the process as the winning exit code says.
QRTS_NORETURN void qrts_exit_epilogue(int flush);

// An internal error: the code found itself in a state it can never be in.
// Reports "file:line:function(): Internal error: text" (the text formatted
// printf-style from the arguments) and ends the runtime with QRTS_EXIT_ABORT.
// Every internal error goes through this macro; nothing on the way allocates.
#define QRTS_INTERNAL_ERROR(...) qrts_internal_error(__FILE__, __LINE__, __func__, __VA_ARGS__)
QRTS_NORETURN void qrts_internal_error(const char* file, int line, const char* func, const char* format, ...)
    QRTS_PRINTF_FORMAT(4, 5);

// A thread-library operation that must not fail did: prints
// "Failed to <operation>: <error text> (<errno>)" and aborts (ENOMEM ends
// through QRTS_EXIT_DUMP instead).
QRTS_NORETURN void qrts_thr_fatal_error(int err, const char* what);

// Prints a printf-style message to standard error.
void qmb_error(const char* format, va_list args);

// Timer callback of a halt with a flush time-out: ends the process at once
// with status 255.
QRTS_NORETURN void qrts_halt_flush_timeout_callback(void* argument);

// Set once start-up has finished; before that no exit writes a crash dump.
extern int qrts_initialized;
// Flag -d: internally detected errors write no crash dump.
extern int qrts_no_crash_dump;
// Flag -zhft: milliseconds a flushing halt may take, -1 for no limit.
extern Sint64 qrts_halt_flush_timeout;

// Waits, in an exit with flushing, until no dirty scheduler runs a call of
// a NIF library that delays halt; set by start-up (the NIF layer).
extern void (*qrts_exit_wait_nif_calls_hook)(void);

// Writes the crash dump of an exit that asks for one (QRTS_EXIT_DUMP, and
// QRTS_EXIT_ERROR unless -d) once start-up has finished, after the exit's
// message; filled by start-up (the crash-dump writer is a higher layer).
extern void (*qrts_exit_crash_dump_hook)(const char* format, va_list args);
// Runs, in an exit with flushing, the jobs queued on the async threads and
// ends them; set by start-up (the ports layer, drux/port/qrts_async.h).
extern void (*qrts_exit_flush_async_hook)(void);

// Start-up resets the exit state (step 4 of the start-up sequence).
void qrts_exit_init(void);
