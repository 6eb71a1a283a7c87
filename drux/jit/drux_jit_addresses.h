// Code addresses of shared fragments that the runtime stores into export
// and fun entries and processes: recorded by the JIT's start-up once the
// fragments exist, null before. Header-only, so that the layers that store
// them are linked in every build, including those without the code generator.
//
// Written on the main thread during start-up, before any scheduler runs;
// only read afterwards.
#pragma once

#include "drux/code/qrts_code_info.h"

// The code of an export without code of its own: runs its trampoline (a
// BIF call, a breakpoint or the error handler).
inline QrtsCodePtr drux_export_trampoline = nullptr;
// Where a process continues after a BIF trapped to an export: the export
// that holds the process's current function.
inline QrtsCodePtr drux_bif_export_trap = nullptr;
// The save-calls address of every export entry.
inline QrtsCodePtr drux_save_calls_export = nullptr;
// The save-calls address of every fun entry.
inline QrtsCodePtr drux_save_calls_fun = nullptr;
// The code of a fun entry whose module is not loaded.
inline QrtsCodePtr drux_unloaded_fun = nullptr;
// Where a new process starts: the process entry that calls its initial
// function with its argument registers.
inline QrtsCodePtr drux_run_process = nullptr;
// Where a process's initial function returns to: its normal exit. The
// bottom word of every new stack holds it.
inline QrtsCodePtr drux_normal_exit = nullptr;
// Where an exiting process continues: the start of its exit, and the
// continuation of an exit that had to yield.
inline QrtsCodePtr drux_exit = nullptr;
inline QrtsCodePtr drux_continue_exit = nullptr;
// Where a process continues after a line breakpoint's clean-up.
inline QrtsCodePtr drux_i_line_breakpoint_cleanup = nullptr;
// The internal module's trace returns: stack walks (stack traces, the
// search for a catch) step over the frames pushed under them.
inline QrtsCodePtr drux_exception_trace = nullptr;
inline QrtsCodePtr drux_return_trace = nullptr;
inline QrtsCodePtr drux_return_to_trace = nullptr;
inline QrtsCodePtr drux_call_trace_return = nullptr;
