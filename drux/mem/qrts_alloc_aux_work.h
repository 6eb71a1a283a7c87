// The aux work that the allocators ask of the thread owning an instance:
// the schedulers run it (delayed deallocation, fixed-size shrinking, the
// segment cache check), by the flags of drux/thr/qrts_aux_work_flags.h.
#pragma once

#include "drux/thr/qrts_aux_work_flags.h"

// Upward hooks into the schedulers' aux work (drux/proc/qrts_aux_work.h),
// filled by start-up (sys/start/qrts_layers.cpp, the memory's step):
//   notify_dd       DD aux work for the thread of instance index ix: a block
//                   or a carrier has become the last element of one of its
//                   delayed-dealloc queues (qrts_alloc_notify_delayed_dealloc);
//   ensure_dd_call  the thread of instance index ix runs its delayed-dealloc
//                   handling (qrts_alloc_handle_delayed_dealloc) again
//                   (qrts_alloc_ensure_handle_delayed_dealloc_call);
//   set_timeout     turns the periodic aux work `type` (QRTS_SSI_AUX_WORK_*
//                   flags) of the thread of instance index ix on or off
//                   (qrts_set_aux_work_timeout).
struct QrtsAllocAuxWorkHooks {
    void (*notify_dd)(int ix);
    void (*ensure_dd_call)(int ix);
    void (*set_timeout)(int ix, unsigned type, int enable);
};
extern QrtsAllocAuxWorkHooks qrts_alloc_aux_work_hooks;
