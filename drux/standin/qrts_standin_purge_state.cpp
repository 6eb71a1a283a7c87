// STAND-IN for the purge state of the purge of old code (see
// drux/code/qrts_code_deps.h); this file goes when purging exists.
//
// Only a prepared purge redirects funs, and nothing prepares one yet:
// reaching this ends the runtime.
#include "drux/code/qrts_code_deps.h"
#include "sys/posix/qrts_exit.h"

void qrts_purge_state_add_fun(qmb_fun_entry* fe)
{
    qrts_exit(QRTS_EXIT_ABORT, "%s:%d:%s(): Internal error: %s\n", __FILE__, __LINE__, __func__,
              "funs can be redirected only by a purge, which does not exist yet");
}
