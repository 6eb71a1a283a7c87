// STAND-IN for the literal area collector (see drux/code/drux_load.h); this
// file goes when code purging, which brings the collector, exists.
//
// The collector frees an area once it has copied out of it whatever
// processes still refer to. Without it nobody can tell when that is, so a
// queued area is kept for the life of the runtime, on this list: memory is
// held, but no process ever reads a freed area.
#include <atomic>

#include "drux/code/drux_load.h"
#include "drux/mem/qrts_alloc.h"

struct KeptLiteralArea {
    KeptLiteralArea* next;
    QrtsLiteralArea* area;
};

static std::atomic<KeptLiteralArea*> kept_areas;

void qrts_queue_release_literals(QrtsLiteralArea* area)
{
    auto* k = (KeptLiteralArea*)qrts_alloc(QRTS_ALC_T_RELEASE_LITERAL_AREA, sizeof(KeptLiteralArea));
    k->area = area;
    // Only pushes, never pops: relaxed is enough, nobody walks the list.
    k->next = kept_areas.load(std::memory_order_relaxed);
    while (!kept_areas.compare_exchange_weak(k->next, k, std::memory_order_relaxed))
        ;
}
