// Allocator requests answered with messages: the allocator information
// gathered on every thread that owns allocator instances, and the replies of
// block scans.
#include "drux/proc/qrts_alloc_requests.h"

#include "drux/code/qrts_ranges.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_util.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/meminfo/qrts_alloc_blockscan.h"
#include "drux/meminfo/qrts_alloc_info_entries.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_held_ref.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Allocator information: each thread reads only its own instances (and, on
// the thread whose index is the requester's scheduler number, the shared
// ones) and answers the requesting process with a message of its own:
// {Ref, InstanceIndex, Entries}.

// One request, shared by every answering thread. Written by the requester
// before it is posted, read-only afterwards except for the counter.
struct AllocInfoRequest {
    // Answers still to come: the thread that takes it to zero releases the
    // request (and the magic binary of the reference).
    qthr_atomic32 outstanding;
    process* proc;  // its count raised once per answer to come
    QrtsHeldRef ref;
    QrtsAllocInfoSpec spec;
};
static_assert(sizeof(AllocInfoRequest) <= QRTS_ALLOC_INFO_REQUEST_SIZE,
              "a request fits the pre-allocator's blocks");

static void free_request(AllocInfoRequest* req)
{
    qrts_sspa_free(qrts_alloc_info_sspa, qrts_sched_sspa_ix(), req, QRTS_ALC_T_ALLOC_INFO_REQUEST);
}

// The answer of the calling thread, then its share of the request's
// release. held: the locks of the requester this thread holds (its main
// lock when the requester itself answers).
static void answer(AllocInfoRequest* req, Uint32 held)
{
    const int ix = qrts_thr_alloc_ix();
    process* rp = req->proc;

    qrts_alloc_info_init_atoms(&req->spec);
    Uint sz = qrts_held_ref_words(&req->ref);
    qrts_alloc_info_entries(&req->spec, ix, 0, nullptr, &sz);
    qrts_bld_tuple(nullptr, &sz, 3, NIL, NIL, NIL);
    // The message has room for what the entries may gain before they are
    // built, and is shrunk afterwards.
    sz += qrts_alloc_info_slack(&req->spec, ix);

    Uint32 locks = held;
    QrtsHeapFactory factory;
    (void)qrts_factory_message_create(&factory, rp, &locks, sz);
    Term* hp = qrts_reserve_heap(&factory, sz);
    Term* hp_end = hp + sz;
    Term ref = qrts_held_ref_build(&req->ref, &hp, factory.off_heap);
    Term entries = qrts_alloc_info_entries(&req->spec, ix, 1, &hp, nullptr);
    Term msg = qrts_bld_tuple(&hp, nullptr, 3, ref, make_small(ix), entries);
    if (hp > hp_end)
        QRTS_INTERNAL_ERROR("allocator information outgrew its size (%lu words)", (unsigned long)sz);
    factory.hp = hp;
    qrts_factory_trim_and_close(&factory, &msg, 1);
    qrts_queue_message(rp, locks, factory.message, msg, am_system);
    if (locks & ~held)
        qrts_proc_unlock(rp, locks & ~held);

    qrts_proc_dec_refc(rp);
    // Full barrier: every answering thread is done with the request before
    // the last one releases it.
    if (qthr_atomic32_dec_read_mb(&req->outstanding) == 0) {
        qrts_held_ref_release(&req->ref);
        free_request(req);
    }
}

// The misc aux work of the other answering threads.
static void answer_alloc_info(void* vreq) { answer((AllocInfoRequest*)vreq, 0); }

int qrts_request_alloc_info(process* c_p, Term ref, Term allocs, int only_sz, int internal)
{
    const int sspa_ix = qrts_sched_sspa_ix();
    AllocInfoRequest* req = nullptr;
    // A scheduler beyond the pools made at start-up has none of its own.
    if (sspa_ix >= 0 && sspa_ix < qrts_alloc_info_sspa->nthreads)
        req = (AllocInfoRequest*)qrts_sspa_alloc(qrts_alloc_info_sspa, sspa_ix);
    if (!req)
        req = (AllocInfoRequest*)qrts_alloc(QRTS_ALC_T_ALLOC_INFO_REQUEST, sizeof(AllocInfoRequest));
    req->spec.only_sz = only_sz;
    req->spec.internal = internal;
    req->spec.req_sched = sspa_ix >= 0 ? (Uint)sspa_ix + 1 : 0;
    req->proc = c_p;
    if (!qrts_held_ref_init(&req->ref, ref)) {
        free_request(req);
        return 0;
    }
    if (!qrts_alloc_info_components(&req->spec, allocs)) {
        qrts_held_ref_release(&req->ref);
        free_request(req);
        return 0;
    }

    // Every thread with instances of its own answers: aux-work indices 1 to
    // qrts_no_aux_work_threads - 1 (the normal schedulers, then the dirty
    // allocator instances' threads).
    const int answers = qrts_no_aux_work_threads - 1;
    // No barrier: posting the request publishes it.
    qthr_atomic32_init(&req->outstanding, answers);
    for (int i = 0; i < answers; i++)
        qrts_proc_inc_refc(c_p);
    if (sspa_ix >= 0) {
        qrts_schedule_multi_misc_aux_work(1, 1, answers, answer_alloc_info, req);
        answer(req, QRTS_PROC_LOCK_MAIN);
    } else {
        // Not on a normal scheduler: every answering thread is another one.
        qrts_schedule_multi_misc_aux_work(0, 1, answers, answer_alloc_info, req);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Block scans: the reply is a combined message, sent from the system.

static void* reply_create(Uint words, Term** hpp, OffHeap** ohpp)
{
    qmb_mesg* m = qrts_alloc_message(words, hpp);
    *ohpp = &qrts_msg_inline_frag(m)->off_heap;
    return m;
}

static void reply_send(process* p, void* reply, Term msg) { qrts_queue_message(p, 0, (qmb_mesg*)reply, msg, am_system); }

static void reply_drop(void* reply) { qrts_free_message((qmb_mesg*)reply); }

static bool function_of(const void* pc, Term* module, Term* function, Uint* arity)
{
    const QrtsCodeMFA_* mfa = qrts_find_function_from_pc(pc);
    if (!mfa)
        return false;
    *module = mfa->module;
    *function = mfa->function;
    *arity = mfa->arity;
    return true;
}

static const QrtsAlcuScanRequester message_reply = {reply_create, reply_send, reply_drop, function_of};

int qrts_request_alloc_histograms(process* p, int alloc_no, int sched_id, int width, Sint start, int flags, Term ref)
{
    return qrts_alcu_gather_alloc_histograms(&message_reply, p, alloc_no, sched_id, width, start, flags, ref);
}

int qrts_request_carrier_info(process* p, int alloc_no, int sched_id, int width, Sint start, Term ref)
{
    return qrts_alcu_gather_carrier_info(&message_reply, p, alloc_no, sched_id, width, start, ref);
}
