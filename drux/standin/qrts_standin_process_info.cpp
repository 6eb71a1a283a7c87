// STAND-IN for the item builder of process information
// (drux/sig/qrts_process_info.h); this file goes when the process_info
// built-in function exists.
//
// Only that function asks for process information, by a call or by a
// request signal: reaching this ends the runtime.
#include "drux/sig/qrts_process_info.h"
#include "sys/posix/qrts_exit.h"

Term qrts_process_info(process* c_p, QrtsHeapFactory* hfact, process* rp, Uint32 rp_locks, int* items,
                       Term* extras, int count, int flags, Uint estimate, Uint* reductions)
{
    QRTS_INTERNAL_ERROR("process information is not implemented");
}
