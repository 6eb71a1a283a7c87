// The crash dump, as far as the term layer uses it.
//
// The crash-dump writer owns this header and completes it.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/print/qrts_crash_dumping.h"
#include "drux/qmb_process.h"

// The state word's flag names, the extended state's names, and a short
// stack trace of p, each ending with a newline.
void qrts_dump_process_state(PrintTarget to, void* arg, Uint32 state);
void qrts_dump_extended_process_state(PrintTarget to, void* arg, Uint32 state);
void qrts_limited_stack_trace(PrintTarget to, void* arg, process* p);

// Writes the crash dump of the ending runtime: the exit path calls it
// (through qrts_exit_crash_dump_hook) after printing the exit's message.
void qrts_crash_dump_write(void);
