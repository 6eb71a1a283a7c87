// STAND-IN for dirty NIF calls; this file goes when NIF scheduling exists.
//
// Only NIF scheduling arms a native-function record for a NIF, so a dirty
// scheduler that meets one ends the runtime there.
#include "drux/nif/qrts_nif_dirty.h"
#include "sys/posix/qrts_exit.h"

int qrts_call_dirty_nif(QrtsSchedulerData* esdp, process* p, QrtsCodePtr I, Term* reg)
{
    QRTS_INTERNAL_ERROR("dirty NIF calls are not implemented");
}
