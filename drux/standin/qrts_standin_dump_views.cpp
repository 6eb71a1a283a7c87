// STAND-IN for the process views the crash-dump writer prints (see
// drux/trace/qrts_crash_dump.h); this file goes when the writer exists.
//
// They are its own texts: reaching them ends the runtime.
#include "drux/trace/qrts_crash_dump.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_CRASH_DUMP() QRTS_INTERNAL_ERROR("the crash-dump writer is not implemented")

void qrts_dump_process_state(PrintTarget to, void* arg, Uint32 state) { QRTS_NO_CRASH_DUMP(); }

void qrts_dump_extended_process_state(PrintTarget to, void* arg, Uint32 state) { QRTS_NO_CRASH_DUMP(); }

void qrts_limited_stack_trace(PrintTarget to, void* arg, process* p) { QRTS_NO_CRASH_DUMP(); }
