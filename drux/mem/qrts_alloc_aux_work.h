// The aux work that the allocators ask of the thread owning an instance: the
// scheduler layer runs it (delayed deallocation, fixed-size shrinking, the
// segment cache check) and provides these three requests.
#pragma once

#include "drux/thr/qrts_aux_work_flags.h"

struct QrtsAlcuBlockscan;
struct QrtsAuxWorkData;

// The block scans queued on a thread, in order (drux/mem/qrts_alloc_blockscan.h);
// its owner's alone.
struct QrtsAlcuBlockscanQueue {
    QrtsAlcuBlockscan* first;
    QrtsAlcuBlockscan* last;
};

// Asks the thread of instance index ix for DD aux work: a block or a carrier
// has become the last element of one of its delayed-dealloc queues.
void qrts_alloc_notify_delayed_dealloc(int ix);
// Makes sure the thread of instance index ix runs its delayed-dealloc
// handling (qrts_alloc_handle_delayed_dealloc) again.
void qrts_alloc_ensure_handle_delayed_dealloc_call(int ix);
// Turns the periodic aux work `type` (QRTS_SSI_AUX_WORK_* flags) of the
// thread of instance index ix on or off.
void qrts_set_aux_work_timeout(int ix, unsigned type, int enable);
// Asks the thread of awdp to run its YIELD aux work (the yielding jobs
// queued on it) again, poking it when it sleeps.
void qrts_more_yield_aux_work(QrtsAuxWorkData* awdp);
