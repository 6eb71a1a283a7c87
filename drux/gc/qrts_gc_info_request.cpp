// The GC information request: every normal scheduler answers the requesting
// process with its own collection statistics, {Ref, {SchedulerNumber,
// Collections, WordsReclaimed}}; the requester's scheduler adds those of the
// dirty schedulers.
#include <cstring>

#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_gc_internal.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"

// One request, shared by the answers; the last answer frees it.
struct GcInfoRequest {
    process* proc;  // one reference held per answer to come
    Term ref;
    Term ref_heap[REF_THING_SIZE];
    int req_sched;  // the number of the requesting scheduler
    qthr_atomic refc;  // answers still to come
};

#define GC_INFO_REQUESTS_PER_SCHEDULER 5

static QrtsSspa* gc_info_request_sspa;

void qrts_init_gc_info_request(void)
{
    gc_info_request_sspa = qrts_sspa_create(sizeof(GcInfoRequest), GC_INFO_REQUESTS_PER_SCHEDULER, 0, nullptr);
}

static GcInfoRequest* request_alloc(void)
{
    int ix = qrts_sched_sspa_ix();
    void* blk = ix >= 0 ? qrts_sspa_alloc(gc_info_request_sspa, ix) : nullptr;
    return (GcInfoRequest*)(blk ? blk : qrts_alloc(QRTS_ALC_T_GC_INFO_REQUEST, sizeof(GcInfoRequest)));
}

// Runs on each normal scheduler: the answer of this scheduler.
static void reply_gc_info(void* vreq)
{
    GcInfoRequest* req = (GcInfoRequest*)vreq;
    process* rp = req->proc;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Uint64 collections = esdp->gc_stats.collections;
    Uint64 reclaimed = esdp->gc_stats.reclaimed;
    // The requester's scheduler runs this inside the request, where the
    // caller holds the process's main lock.
    const bool requester_here = (int)esdp->no == req->req_sched;
    if (requester_here) {
        Uint64 dirty_collections, dirty_reclaimed;
        qrts_gc_dirty_statistics(&dirty_collections, &dirty_reclaimed);
        collections += dirty_collections;
        reclaimed += dirty_reclaimed;
    }

    Uint sz = 0;
    Term* hp = nullptr;
    qrts_bld_tuple(nullptr, &sz, 2, req->ref,
                   qrts_bld_tuple(nullptr, &sz, 3, make_small(esdp->no), qrts_bld_uint64(nullptr, &sz, collections),
                                  qrts_bld_uint64(nullptr, &sz, reclaimed)));
    sz += REF_THING_SIZE;

    Uint32 locks = requester_here ? QRTS_PROC_LOCK_MAIN : 0;
    Uint32 state = qrts_proc_read_state(rp);
    OffHeap* ohp;
    qmb_mesg* m;
    if (state & QRTS_PSFLG_OFF_HEAP_MSGQ) {
        m = qrts_alloc_message(sz, &hp);
        ohp = &qrts_msg_inline_frag(m)->off_heap;
    } else {
        int on_heap;
        m = qrts_try_alloc_message_on_heap(rp, &state, &locks, sz, &hp, &ohp, &on_heap);
    }
    Term ref = copy_struct(req->ref, REF_THING_SIZE, &hp, ohp);
    Term info = qrts_bld_tuple(&hp, nullptr, 3, make_small(esdp->no), qrts_bld_uint64(&hp, nullptr, collections),
                               qrts_bld_uint64(&hp, nullptr, reclaimed));
    Term msg = qrts_bld_tuple(&hp, nullptr, 2, ref, info);
    qrts_queue_message(rp, locks, m, msg, am_system);
    if (requester_here)
        locks &= ~(Uint32)QRTS_PROC_LOCK_MAIN;
    if (locks)
        qrts_proc_unlock(rp, locks);
    qrts_proc_dec_refc(rp);

    // Acquire and release: every answer is done with the request before the
    // last one frees it.
    if (qthr_atomic_dec_read_mb(&req->refc) == 0)
        qrts_sspa_free(gc_info_request_sspa, qrts_sched_sspa_ix(), req, QRTS_ALC_T_GC_INFO_REQUEST);
}

Term qrts_gc_info_request(process* c_p)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    Term ref = qrts_make_ref(c_p);
    GcInfoRequest* req = request_alloc();
    req->proc = c_p;
    // A plain reference: three words with nothing off the heap.
    memcpy(req->ref_heap, boxed_val(ref), sizeof(req->ref_heap));
    req->ref = make_boxed(req->ref_heap);
    req->req_sched = (int)esdp->no;
    // No barrier: the request is published by the aux-work queues below.
    qthr_atomic_init(&req->refc, qrts_no_schedulers);
    for (int i = 0; i < qrts_no_schedulers; i++)
        qrts_proc_inc_refc(c_p);
    qrts_schedule_multi_misc_aux_work(1, 1, qrts_no_schedulers, reply_gc_info, req);
    reply_gc_info(req);
    return ref;
}
