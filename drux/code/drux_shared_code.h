// The code addresses of the shared fragments of generated code that the
// layers below the JIT store into export and fun entries and processes, or
// recognise on a stack: one table, filled by the JIT's start-up once the
// fragments exist (qrts_init_jit); null before, and in the builds without a
// code generator. Header-only, so that the layers that read it are linked
// in every build.
//
// Written on the main thread during start-up, before any scheduler runs;
// only read afterwards.
#pragma once

#include "drux/term/qrts_code_info.h"

struct DruxSharedCode {
    // The code of an export without code of its own: runs its trampoline (a
    // BIF call, a breakpoint or the error handler).
    QrtsCodePtr export_trampoline;
    // Where a process continues after a BIF trapped to an export: the
    // export that holds the process's current function.
    QrtsCodePtr bif_export_trap;
    // The save-calls address of every export entry.
    QrtsCodePtr save_calls_export;
    // The save-calls address of every fun entry.
    QrtsCodePtr save_calls_fun;
    // The code of a fun entry whose module is not loaded.
    QrtsCodePtr unloaded_fun;
    // Where a new process starts: the process entry that calls its initial
    // function with its argument registers.
    QrtsCodePtr run_process;
    // Where a process's initial function returns to: its normal exit. The
    // bottom word of every new stack holds it.
    QrtsCodePtr normal_exit;
    // Where an exiting process continues: the start of its exit, and the
    // continuation of an exit that had to yield.
    QrtsCodePtr exit;
    QrtsCodePtr continue_exit;
    // Where a process continues after a line breakpoint's clean-up.
    QrtsCodePtr i_line_breakpoint_cleanup;
    // The internal module's trace returns: stack walks (stack traces, the
    // search for a catch) step over the frames pushed under them.
    QrtsCodePtr exception_trace;
    QrtsCodePtr return_trace;
    QrtsCodePtr return_to_trace;
    QrtsCodePtr call_trace_return;
};

inline DruxSharedCode drux_shared_code;
