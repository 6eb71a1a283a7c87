// Hibernation: a process with nothing to do gives up its stack and all but
// its live heap data, and sleeps until a signal arrives; it then continues in
// a function given when it went to sleep (hibernate/3) or behind the
// hibernate instruction (hibernate/0 compiled inline).
#pragma once

#include "drux/proc/qrts_process.h"

// Prepares c_p to hibernate with the arity arguments (at most 6) of reg:
// they become its argument registers; with no message or signal to handle,
// its heap is compacted to its live data and it sleeps until a signal
// arrives. Sets F_HIBERNATING, so that the caller leaves the scheduler.
void qrts_hibernate(process* c_p, Term* reg, int arity);

// hibernate(Module, Function, Args): drops every stack frame, hibernates, and
// when woken calls apply(Module, Function, Args). Traps (THE_NON_VALUE with
// QRTS_FREASON_TRAP); the BIF epilogue sees F_HIBERNATING and leaves the
// scheduler. Fails with system_limit for an Args of more than 256 elements,
// with badarg for other bad arguments.
Term hibernate_3(process* c_p, Term* args, QrtsCodePtr I);
