// Allocator information gathered on every thread that owns allocator
// instances. Each thread reads only its own instances (and, on the thread
// whose index is the requester's scheduler number, the shared ones) and
// answers the requesting process with a message of its own:
// {Ref, InstanceIndex, Entries}.
#include <cstring>

#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_held_ref.h"
#include "drux/mem/qrts_alloc_info.h"
#include "drux/mem/qrts_alloc_stats.h"
#include "drux/mem/qrts_mmap_info.h"
#include "drux/mem/qrts_mseg.h"
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"

namespace {

// Components of a request besides the allocator numbers 1-12.
enum : byte {
    COMP_ALLOC_UTIL = QRTS_ALC_A_COUNT,
    COMP_MSEG_ALLOC,
    COMP_MMAP,
    COMP_LAST = COMP_MMAP,
};

// One request, shared by every answering thread. Written by the requester
// before it is posted, read-only afterwards except for the counter.
struct AllocInfoRequest {
    // Answers still to come: the thread that takes it to zero releases the
    // request (and the magic binary of the reference).
    qthr_atomic32 outstanding;
    int only_sz;
    int internal;
    Uint req_sched;  // 0: the requester was not on a normal scheduler
    process* proc;   // its count raised once per answer to come
    QrtsHeldRef ref;
    byte comps[COMP_LAST + 1];  // in request order, ended by 0
};
static_assert(sizeof(AllocInfoRequest) <= QRTS_ALLOC_INFO_REQUEST_SIZE,
              "a request fits the pre-allocator's blocks");
static_assert(COMP_LAST == 15, "alloc_util 13, mseg_alloc 14, qrts_mmap 15");

// What one instance's information can gain while it is built twice: an
// entry per allocator number in the block lists of both carrier kinds (19
// words each) and of the pool statistics (15 words each).
const Uint ENTRY_SLACK_WORDS = QRTS_ALCU_NO_ALLOCATORS * (2 * 19 + 15);

Term atom_of(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

void free_request(AllocInfoRequest* req)
{
    qrts_sspa_free(qrts_alloc_info_sspa, qrts_sched_sspa_ix(), req, QRTS_ALC_T_ALLOC_INFO_REQUEST);
}

// Kind a is a framework kind with an instance per thread.
bool threaded(int a) { return qrts_allctrs_info[a].alloc_util && qrts_allctrs_info[a].thr_spec; }

// Every entry one thread contributes for one component: its own, and the
// shared one when it answers for the requester's scheduler.
Term component_entries(const AllocInfoRequest* req, int comp, int ix, int begin_max_per, Term tail, Term** hpp,
                       Uint* szp)
{
    auto cons = [&](Term t, Term rest) { return qrts_bld_cons(hpp, szp, t, rest); };
    auto info = [&](QrtsAllctr* a) {
        return req->only_sz ? qrts_alcu_sz_info(a, req->internal, begin_max_per, nullptr, nullptr, hpp, szp)
                            : qrts_alcu_info(a, req->internal, begin_max_per, nullptr, nullptr, hpp, szp);
    };
    auto mseg = [&](int i) {
        return qrts_mseg_info(i, nullptr, nullptr, begin_max_per, req->only_sz, hpp, szp);
    };
    const Term ixt = make_small(ix);
    // The list is built from its end: the shared entry comes first here so
    // that it reads after the thread's own.
    if ((Uint)ix == req->req_sched) {
        Term entry = THE_NON_VALUE;
        switch (comp) {
        case QRTS_ALC_A_SYS_ALLOC: {
            Term opts = NIL;
            if (!req->only_sz)
                opts = cons(qrts_bld_tuple(hpp, szp, 2, atom_of("options"),
                                           qrts_sys_alloc_options(nullptr, nullptr, hpp, szp)),
                            NIL);
            entry = qrts_bld_tuple(hpp, szp, 3, qrts_alcu_alloc_name_atom(comp), make_small(0), opts);
            break;
        }
        case COMP_ALLOC_UTIL:
            entry = qrts_bld_tuple(hpp, szp, 3, atom_of("alloc_util"), make_small(0),
                                   req->only_sz ? NIL : qrts_alcu_au_info_options(nullptr, nullptr, hpp, szp));
            break;
        case COMP_MSEG_ALLOC:
            entry = qrts_bld_tuple(hpp, szp, 3, atom_of("mseg_alloc"), make_small(0), mseg(0));
            break;
        case COMP_MMAP: {
            QrtsMmapStats stats;
            const Term mm = atom_of("qrts_mmap");
            Term dflt = req->only_sz ? NIL : qrts_mmap_info(&qrts_dflt_mmapper, nullptr, nullptr, hpp, szp, &stats);
            tail = cons(qrts_bld_tuple(hpp, szp, 3, mm, atom_of("default_mmap"), dflt), tail);
            Term lit = req->only_sz ? NIL : qrts_mmap_info(&qrts_literal_mmapper, nullptr, nullptr, hpp, szp, &stats);
            entry = qrts_bld_tuple(hpp, szp, 3, mm, atom_of("literal_mmap"), lit);
            break;
        }
        default: {
            const QrtsAllctrInfo* ai = &qrts_allctrs_info[comp];
            const Term name = qrts_alcu_alloc_name_atom(comp);
            if (!ai->enabled)
                entry = qrts_bld_tuple(hpp, szp, 2, name, am_false);
            else if (!ai->alloc_util)
                QRTS_INTERNAL_ERROR("%s is enabled but not a framework kind", qrts_alc_a2ad[comp]);
            else if (ai->thr_spec)
                entry = qrts_bld_tuple(hpp, szp, 3, name, make_small(0), info(qrts_allctr_thr_spec[comp].allctr[0]));
            else
                entry = qrts_bld_tuple(hpp, szp, 3, name, make_small(0), info((QrtsAllctr*)ai->extra));
            break;
        }
        }
        tail = cons(entry, tail);
    }
    if (comp == COMP_MSEG_ALLOC)
        return cons(qrts_bld_tuple(hpp, szp, 3, atom_of("mseg_alloc"), ixt, mseg(ix)), tail);
    if (comp < QRTS_ALC_A_COUNT && threaded(comp)) {
        const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[comp];
        if (ix < ts->size && ts->allctr[ix])
            return cons(qrts_bld_tuple(hpp, szp, 3, qrts_alcu_alloc_name_atom(comp), ixt, info(ts->allctr[ix])), tail);
    }
    return tail;
}

Term build_entries(const AllocInfoRequest* req, int ix, int begin_max_per, Term** hpp, Uint* szp)
{
    int n = 0;
    while (req->comps[n])
        n++;
    Term res = NIL;
    for (int i = n - 1; i >= 0; i--)
        res = component_entries(req, req->comps[i], ix, begin_max_per, res, hpp, szp);
    return res;
}

// The answer of the calling thread, then its share of the request's
// release. held: the locks of the requester this thread holds (its main
// lock when the requester itself answers).
void answer(AllocInfoRequest* req, Uint32 held)
{
    const int ix = qrts_thr_alloc_ix();
    process* rp = req->proc;

    // Atoms need no heap words, but they must exist before the sizing pass.
    qrts_alcu_init_atoms(nullptr);
    for (int i = 0; req->comps[i]; i++)
        if (req->comps[i] < QRTS_ALC_A_COUNT && qrts_allctrs_info[req->comps[i]].alloc_util) {
            const QrtsAllctrThrSpec* ts = &qrts_allctr_thr_spec[req->comps[i]];
            if (qrts_allctrs_info[req->comps[i]].thr_spec) {
                for (int j = 0; j < ts->size; j++)
                    if (ts->allctr[j])
                        qrts_alcu_init_atoms(ts->allctr[j]);
            } else {
                qrts_alcu_init_atoms((QrtsAllctr*)qrts_allctrs_info[req->comps[i]].extra);
            }
        }

    Uint sz = qrts_held_ref_words(&req->ref);
    build_entries(req, ix, 0, nullptr, &sz);
    qrts_bld_tuple(nullptr, &sz, 3, NIL, NIL, NIL);
    // Between the two passes other threads go on using the shared instances
    // and the pools: lists of blocks by allocator number may gain entries.
    // The message has room for every such entry and is shrunk afterwards.
    int comps = 0;
    while (req->comps[comps])
        comps++;
    sz += ENTRY_SLACK_WORDS * (Uint)comps * ((Uint)ix == req->req_sched ? 2 : 1);

    Uint32 locks = held;
    QrtsHeapFactory factory;
    (void)qrts_factory_message_create(&factory, rp, &locks, sz);
    Term* hp = qrts_reserve_heap(&factory, sz);
    Term* hp_end = hp + sz;
    Term ref = qrts_held_ref_build(&req->ref, &hp, factory.off_heap);
    Term entries = build_entries(req, ix, 1, &hp, nullptr);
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
void answer_alloc_info(void* vreq) { answer((AllocInfoRequest*)vreq, 0); }

}  // namespace

int qrts_request_alloc_info(process* c_p, Term ref, Term allocs, int only_sz, int internal)
{
    const int sspa_ix = qrts_sched_sspa_ix();
    AllocInfoRequest* req = nullptr;
    // A scheduler beyond the pools made at start-up has none of its own.
    if (sspa_ix >= 0 && sspa_ix < qrts_alloc_info_sspa->nthreads)
        req = (AllocInfoRequest*)qrts_sspa_alloc(qrts_alloc_info_sspa, sspa_ix);
    if (!req)
        req = (AllocInfoRequest*)qrts_alloc(QRTS_ALC_T_ALLOC_INFO_REQUEST, sizeof(AllocInfoRequest));
    req->only_sz = only_sz;
    req->internal = internal;
    req->req_sched = sspa_ix >= 0 ? (Uint)sspa_ix + 1 : 0;
    req->proc = c_p;
    if (!qrts_held_ref_init(&req->ref, ref)) {
        free_request(req);
        return 0;
    }

    // A proper list of distinct known component names.
    int n = 0;
    bool seen[COMP_LAST + 1] = {};
    Term mseg_alloc = atom_of("mseg_alloc"), alloc_util = atom_of("alloc_util"), mmap = atom_of("qrts_mmap");
    Term l = allocs;
    for (; is_list(l); l = CDR(list_val(l))) {
        Term a = CAR(list_val(l));
        int comp = 0;
        if (is_atom(a)) {
            if (a == mseg_alloc)
                comp = COMP_MSEG_ALLOC;
            else if (a == alloc_util)
                comp = COMP_ALLOC_UTIL;
            else if (a == mmap)
                comp = COMP_MMAP;
            for (int i = QRTS_ALC_A_SYS_ALLOC; i < QRTS_ALC_A_COUNT && !comp; i++)
                if (a == qrts_alcu_alloc_name_atom(i))
                    comp = i;
        }
        if (!comp || seen[comp])
            break;
        seen[comp] = true;
        req->comps[n++] = (byte)comp;
    }
    if (l != NIL) {
        qrts_held_ref_release(&req->ref);
        free_request(req);
        return 0;
    }
    req->comps[n] = 0;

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
