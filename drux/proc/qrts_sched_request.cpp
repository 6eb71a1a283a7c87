// Requests answered by every normal scheduler.
#include "drux/proc/qrts_sched_request.h"

#include <cstring>

#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_term_build.h"

QrtsSchedRequest* qrts_sched_request_make(process* c_p, QrtsSspa* sspa, QrtsAlcType type, Uint size, Term* refp)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    int ix = qrts_sched_sspa_ix();
    void* blk = sspa && ix >= 0 ? qrts_sspa_alloc(sspa, ix) : nullptr;
    QrtsSchedRequest* req = (QrtsSchedRequest*)(blk ? blk : qrts_alloc(type, size));
    Term ref = qrts_make_ref(c_p);
    *refp = ref;
    req->proc = c_p;
    // A plain reference: three words with nothing off the heap.
    memcpy(req->ref_heap, boxed_val(ref), sizeof(req->ref_heap));
    req->ref = make_boxed(req->ref_heap);
    req->req_sched = (int)esdp->no;
    // No barrier: the request is published by the aux-work queues.
    qthr_atomic_init(&req->refc, qrts_no_schedulers);
    for (int i = 0; i < qrts_no_schedulers; i++)
        qrts_proc_inc_refc(c_p);
    return req;
}

void qrts_sched_request_post(QrtsSchedRequest* req, void (*answer)(void*))
{
    qrts_schedule_multi_misc_aux_work(1, 1, qrts_no_schedulers, answer, req);
    answer(req);
}

bool qrts_sched_request_answer(QrtsSchedRequest* req, Uint words, Term (*build)(Term** hpp, void* arg), void* arg)
{
    process* rp = req->proc;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    // The requester's scheduler answers inside the request, where the
    // caller holds the process's main lock.
    const bool requester_here = (int)esdp->no == req->req_sched;
    Uint32 locks = requester_here ? QRTS_PROC_LOCK_MAIN : 0;
    const Uint sz = REF_THING_SIZE + (build ? words + 3 : 0);
    Term* hp;
    OffHeap* ohp;
    qmb_mesg* m = qrts_alloc_message_for(rp, &locks, sz, &hp, &ohp);
    Term msg = copy_struct(req->ref, REF_THING_SIZE, &hp, ohp);
    if (build) {
        Term value = build(&hp, arg);
        msg = qrts_bld_tuple(&hp, nullptr, 2, msg, value);
    }
    qrts_queue_message(rp, locks, m, msg, am_system);
    if (requester_here)
        locks &= ~(Uint32)QRTS_PROC_LOCK_MAIN;
    if (locks)
        qrts_proc_unlock(rp, locks);
    qrts_proc_dec_refc(rp);
    // Acquire and release: every answer is done with the request before the
    // last one frees it.
    return qthr_atomic_dec_read_mb(&req->refc) == 0;
}

struct SchedCounts {
    Uint no;
    Uint64 a;
    Uint64 b;
};

// {SchedulerNumber, A, B}; sizes with szp, builds with hpp.
static Term build_counts(Term** hpp, Uint* szp, const SchedCounts* c)
{
    return qrts_bld_tuple(hpp, szp, 3, make_small(c->no), qrts_bld_uint64(hpp, szp, c->a),
                          qrts_bld_uint64(hpp, szp, c->b));
}

static Term build_counts_value(Term** hpp, void* arg) { return build_counts(hpp, nullptr, (const SchedCounts*)arg); }

bool qrts_sched_request_answer_counts(QrtsSchedRequest* req, Uint64 a, Uint64 b)
{
    SchedCounts c = {qrts_get_scheduler_data()->no, a, b};
    Uint sz = 0;
    build_counts(nullptr, &sz, &c);
    return qrts_sched_request_answer(req, sz, build_counts_value, &c);
}
