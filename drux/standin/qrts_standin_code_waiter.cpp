// STAND-IN for the process side of waiting for a code permission (see
// drux/code/qrts_code_deps.h); this file goes when processes can be
// suspended and resumed.
//
// A process waits only when another holds the permission it asks for, which
// no process can before processes run: reaching these ends the runtime.
#include "drux/code/qrts_code_deps.h"
#include "sys/posix/qrts_exit.h"

#define QRTS_NO_PROCESS_WAITING() \
    QRTS_INTERNAL_ERROR("processes cannot wait for a code permission before suspend and resume exist")

void qrts_code_waiter_suspend(process* c_p) { QRTS_NO_PROCESS_WAITING(); }

void qrts_code_waiter_resume(process* p) { QRTS_NO_PROCESS_WAITING(); }
