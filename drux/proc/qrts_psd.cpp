// Process-specific data: the array of slots that other subsystems keep per
// process, made when a slot is first set.
//
// The process subsystem owns the array and completes this with its
// compare-and-swap creation (a slot set by another thread under the
// process's locks); until processes exist only the thread running the
// process sets slots.
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_process.h"

void* qrts_psd_set(process* p, int ix, void* value)
{
    if (!p->psd) {
        p->psd = (QrtsPsd*)qrts_alloc(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, sizeof(QrtsPsd));
        *p->psd = QrtsPsd{};
    }
    void* old = p->psd->data[ix];
    p->psd->data[ix] = value;
    return old;
}
