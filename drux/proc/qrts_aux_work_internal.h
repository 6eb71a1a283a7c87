// What the aux-work handlers and the requests of misc work and later
// operations share.
#pragma once

#include "drux/proc/qrts_aux_work.h"

// A misc function and its argument, carried through the misc queue.
struct QrtsMiscAuxWork {
    void (*func)(void*);
    void* arg;
};

// Posts a flag to the thread of aux-work index ix: gathered as a delayed
// wake-up when the caller is a normal scheduler, at once otherwise.
void qrts_aux_work_post_maybe_delayed(int ix, Uint32 flag);
// Sets flags in the owner's own word: nobody to wake.
void qrts_aux_work_set_own_flags(QrtsAuxWorkData* awdp, Uint32 flags);
// The cleanup budget back at the wake-cleanup threshold.
void qrts_aux_work_refill_cleanup_budget(QrtsAuxWorkData* awdp);
// v lies after w.
bool qrts_thr_prgr_comes_after(QrtsThrPrgrVal v, QrtsThrPrgrVal w);
