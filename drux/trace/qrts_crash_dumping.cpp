// Whether the calling thread writes a crash dump (a file of its own, so
// that a test can link its own answer).
#include "drux/trace/qrts_crash_dump.h"

bool qrts_is_crash_dumping(void)
{
    // No barrier: only the writing thread finds its own value set.
    return qrts_writing_qmb_crash_dump && qthr_tsd_get(qrts_is_crash_dumping_key) != nullptr;
}
