// STAND-IN for the purge state of the purge of old code (see
// drux/code/qrts_code_deps.h); this file goes when purging exists.
//
// Only a prepared purge redirects funs, and nothing prepares one yet:
// reaching this ends the runtime.
#include "drux/code/qrts_code_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_purge_state_add_fun(qmb_fun_entry* fe)
{
    QRTS_INTERNAL_ERROR("funs can be redirected only by a purge, which does not exist yet");
}
