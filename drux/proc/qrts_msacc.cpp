// Microstate accounting: the records, the state switch and the requests.
#include "drux/proc/qrts_msacc.h"

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_message_factory.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_held_ref.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_term_build.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_os_clocks.h"

#define QRTS_MSACC_STATE_NAME(id, name) #name,
const char* const qrts_msacc_state_names[QRTS_MSACC_STATE_COUNT] = {QRTS_MSACC_STATE_LIST(QRTS_MSACC_STATE_NAME)};
#undef QRTS_MSACC_STATE_NAME

qthr_atomic32 qrts_msacc_enabled;
qthr_tsd_key qrts_msacc_key;

// The registered records. Registration pushes under the write lock; the
// requests walk the lists under the read lock. A record never leaves its
// list.
static struct {
    qthr_rwmutex lock;
    QrtsMsacc* managed;
    QrtsMsacc* unmanaged;
    Uint unmanaged_count;
} lists;

static Term state_atoms[QRTS_MSACC_STATE_COUNT];

// One request, shared by its answers; the last answer frees it.
struct MsaccRequest {
    int action;
    process* proc;  // one reference held per aux-work thread still to answer
    QrtsHeldRef ref;
    qthr_atomic32 pending;  // aux-work threads that still have to run it
};

static Uint64 perf_counter(void) { return qrts_sys_time_data__(); }

void qrts_msacc_early_init(void)
{
    // No barrier: start-up, before the threads that read it exist.
    qthr_atomic32_init(&qrts_msacc_enabled, 0);
    const qthr_rwmutex_opt opt = {QTHR_RWMUTEX_TYPE_NORMAL, QTHR_RWMUTEX_LONG_LIVED, -1, -1, QTHR_LOCK_RANK_MSACC_LIST};
    int res = qthr_rwmutex_init_opt(&lists.lock, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize rwmutex");
    res = qthr_tsd_key_create(&qrts_msacc_key, "qrts_msacc_key");
    if (res != 0)
        qrts_thr_fatal_error(res, "create thread specific data key");
}

void qrts_msacc_init(void)
{
    for (int s = 0; s < QRTS_MSACC_STATE_COUNT; s++)
        state_atoms[s] = am_atom_put(qrts_msacc_state_names[s], (Sint)strlen(qrts_msacc_state_names[s]));
}

static void set_key(QrtsMsacc* r)
{
    int res = qthr_tsd_set(qrts_msacc_key, r);
    if (res != 0)
        qrts_thr_fatal_error(res, "set thread specific data");
}

void qrts_msacc_init_thread(const char* type, int id, int managed)
{
    QrtsMsacc* r = (QrtsMsacc*)qrts_alloc(QRTS_ALC_T_MICROSTATE_ACCOUNTING, sizeof(QrtsMsacc));
    Uint len = (Uint)strlen(type) + 1;
    r->type = (char*)qrts_alloc(QRTS_ALC_T_MICROSTATE_ACCOUNTING, len);
    memcpy(r->type, type, len);
    r->id = make_small(id);
    r->unmanaged = !managed;
    r->thread = qthr_self();
    r->perf_counter = 0;
    r->state = QRTS_MSACC_STATE_OTHER;

    qthr_rwmutex_rwlock(&lists.lock);
    if (r->unmanaged) {
        const qthr_mutex_opt mopt = {QTHR_LOCK_RANK_MSACC, (Uint32)lists.unmanaged_count};
        int res = qthr_mutex_init_opt(&r->mutex, &mopt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
        r->next = lists.unmanaged;
        lists.unmanaged = r;
        lists.unmanaged_count++;
        set_key(r);
    } else {
        r->next = lists.managed;
        lists.managed = r;
    }
    qthr_rwmutex_rwunlock(&lists.lock);
    memset(r->counters, 0, sizeof(r->counters));
}

void qrts_msacc_update_cache(QrtsMsacc** cache)
{
    // No barrier: see qrts_msacc_enabled.
    *cache = qthr_atomic32_read(&qrts_msacc_enabled) == 1 ? (QrtsMsacc*)qthr_tsd_get(qrts_msacc_key) : nullptr;
}

// Charges the time since r's last switch to its current state and starts
// state s (when it differs). The caller owns r or holds its mutex.
static void switch_state(QrtsMsacc* r, QrtsMsaccState s)
{
    if ((Uint64)s == r->state)
        return;
    const Uint64 now = perf_counter();
    r->counters[r->state] += now - r->perf_counter;
    r->perf_counter = now;
    r->state = (Uint64)s;
}

QrtsMsaccState qrts_msacc_set_state__(QrtsMsaccState s)
{
    QrtsMsacc* r = (QrtsMsacc*)qthr_tsd_get(qrts_msacc_key);
    if (!r)
        return QRTS_MSACC_STATE_NONE;
    if (!r->unmanaged) {
        QrtsMsaccState prev = (QrtsMsaccState)r->state;
        switch_state(r, s);
        return prev;
    }
    qthr_mutex_lock(&r->mutex);
    QrtsMsaccState prev = (QrtsMsaccState)r->state;
    if (r->perf_counter == 0)
        r->state = (Uint64)s;
    else
        switch_state(r, s);
    qthr_mutex_unlock(&r->mutex);
    return prev;
}

// The calling thread's record in the managed list.
static QrtsMsacc* own_managed_record(void)
{
    qthr_tid self = qthr_self();
    qthr_rwmutex_rlock(&lists.lock);
    QrtsMsacc* r = lists.managed;
    while (r && !qthr_equal_tids(r->thread, self))
        r = r->next;
    qthr_rwmutex_runlock(&lists.lock);
    if (!r)
        QRTS_INTERNAL_ERROR("microstate accounting: thread without a record");
    return r;
}

// The answer to the requesting process: the reference, or for a gather
// {Ref, #{counters => #{State => Time, ...}, id => Id, type => Type}} of the
// counters given (a copy, taken under the record's mutex when shared).
// held: the requester's locks the caller holds.
static void send_reply(MsaccRequest* req, Uint32 held, const QrtsMsacc* r, const Uint64* counters)
{
    process* rp = req->proc;
    // Made before any lock of the receiver is taken.
    const Term type = req->action == QRTS_MSACC_GATHER ? am_atom_put(r->type, (Sint)strlen(r->type)) : NIL;
    Uint32 locks = held;
    QrtsHeapFactory factory;
    const Uint words = req->action == QRTS_MSACC_GATHER ? 24 : qrts_held_ref_words(&req->ref);
    (void)qrts_factory_message_create(&factory, rp, &locks, words);
    Term* hp = qrts_reserve_heap(&factory, qrts_held_ref_words(&req->ref));
    Term msg = qrts_held_ref_build(&req->ref, &hp, factory.off_heap);
    factory.hp = hp;
    if (req->action == QRTS_MSACC_GATHER) {
        Term values[QRTS_MSACC_STATE_COUNT];
        for (int s = 0; s < QRTS_MSACC_STATE_COUNT; s++) {
            Uint sz = 0;
            qrts_bld_sint64(nullptr, &sz, (Sint64)counters[s]);
            hp = qrts_reserve_heap(&factory, sz);
            values[s] = qrts_bld_sint64(&hp, nullptr, (Sint64)counters[s]);
            factory.hp = hp;
        }
        const Term keys[] = {am_counters, am_id, am_type};
        const Term vals[] = {qrts_map_from_ks_and_vs(&factory, state_atoms, values, QRTS_MSACC_STATE_COUNT), r->id,
                             type};
        Term info = qrts_map_from_ks_and_vs(&factory, keys, vals, 3);
        hp = qrts_reserve_heap(&factory, 3);
        msg = qrts_bld_tuple(&hp, nullptr, 2, msg, info);
        factory.hp = hp;
    }
    qrts_factory_close(&factory);
    qrts_queue_message(rp, locks, factory.message, msg, am_system);
    if (locks & ~held)
        qrts_proc_unlock(rp, locks & ~held);
}

// The request's step on the calling thread (an aux-work thread, or the
// requester): its own record, its answer, its share of the request.
static void run_on_thread(MsaccRequest* req, Uint32 held)
{
    QrtsMsacc* r = (QrtsMsacc*)qthr_tsd_get(qrts_msacc_key);
    switch (req->action) {
    case QRTS_MSACC_ON:
        if (!r) {
            r = own_managed_record();
            r->perf_counter = perf_counter();
            r->state = QRTS_MSACC_STATE_OTHER;
            set_key(r);
        }
        break;
    case QRTS_MSACC_OFF:
        if (r)
            set_key(nullptr);
        break;
    case QRTS_MSACC_RESET:
        if (!r)
            r = own_managed_record();
        memset(r->counters, 0, sizeof(r->counters));
        break;
    case QRTS_MSACC_GATHER:
        if (!r)
            r = own_managed_record();
        break;
    }
    send_reply(req, held, r, r->counters);
    qrts_proc_dec_refc(req->proc);
    // Acquire and release: every thread is done with the request before the
    // last one frees it.
    if (qthr_atomic32_dec_read_mb(&req->pending) == 0) {
        qrts_held_ref_release(&req->ref);
        qrts_free(QRTS_ALC_T_MICROSTATE_ACCOUNTING, req);
    }
}

static void run_as_aux_work(void* vreq) { run_on_thread((MsaccRequest*)vreq, 0); }

// The records of the threads outside the aux-work threads: the requester
// changes them itself, under their mutexes. Returns the number of answers
// sent (gather only).
static Uint handle_unmanaged(MsaccRequest* req)
{
    Uint64 now = perf_counter();
    qthr_rwmutex_rlock(&lists.lock);
    if (req->action != QRTS_MSACC_GATHER) {
        for (QrtsMsacc* r = lists.unmanaged; r; r = r->next) {
            qthr_mutex_lock(&r->mutex);
            if (req->action == QRTS_MSACC_OFF) {
                if (r->perf_counter != 0)
                    r->counters[r->state] += now - r->perf_counter;
                r->perf_counter = 0;
            } else if (req->action == QRTS_MSACC_ON) {
                r->perf_counter = now;
                r->state = QRTS_MSACC_STATE_SLEEP;
            } else {
                memset(r->counters, 0, sizeof(r->counters));
            }
            qthr_mutex_unlock(&r->mutex);
        }
        qthr_rwmutex_runlock(&lists.lock);
        return 0;
    }

    // A gather answers outside the lists' lock: the answers take process
    // locks.
    const Uint n = lists.unmanaged_count;
    QrtsMsacc** records = (QrtsMsacc**)qrts_alloc(QRTS_ALC_T_MICROSTATE_ACCOUNTING, (n ? n : 1) * sizeof(QrtsMsacc*));
    Uint i = 0;
    for (QrtsMsacc* r = lists.unmanaged; r; r = r->next)
        records[i++] = r;
    qthr_rwmutex_runlock(&lists.lock);
    for (i = 0; i < n; i++) {
        QrtsMsacc* r = records[i];
        Uint64 counters[QRTS_MSACC_STATE_COUNT];
        qthr_mutex_lock(&r->mutex);
        if (r->perf_counter != 0) {
            r->counters[r->state] += now - r->perf_counter;
            r->perf_counter = now;
        }
        memcpy(counters, r->counters, sizeof(counters));
        qthr_mutex_unlock(&r->mutex);
        send_reply(req, QRTS_PROC_LOCK_MAIN, r, counters);
    }
    qrts_free(QRTS_ALC_T_MICROSTATE_ACCOUNTING, records);
    return n;
}

Term qrts_msacc_request(process* c_p, int action, Term* threads)
{
    QrtsMsacc* own = (QrtsMsacc*)qthr_tsd_get(qrts_msacc_key);
    if ((action == QRTS_MSACC_ON && own) || (action == QRTS_MSACC_OFF && !own))
        return THE_NON_VALUE;

    Term ref = qrts_make_ref(c_p);
    MsaccRequest* req = (MsaccRequest*)qrts_alloc(QRTS_ALC_T_MICROSTATE_ACCOUNTING, sizeof(MsaccRequest));
    req->action = action;
    req->proc = c_p;
    (void)qrts_held_ref_init(&req->ref, ref);
    const int n = qrts_no_aux_work_threads;
    // No barrier: the aux-work queues publish the request.
    qthr_atomic32_init(&req->pending, n);
    for (int i = 0; i < n; i++)
        qrts_proc_inc_refc(c_p);
    qrts_schedule_multi_misc_aux_work(1, 0, n - 1, run_as_aux_work, req);

    Uint answers = (Uint)n + handle_unmanaged(req);
    *threads = make_small(answers);
    run_on_thread(req, QRTS_PROC_LOCK_MAIN);
    if (action == QRTS_MSACC_ON || action == QRTS_MSACC_OFF)
        // No barrier: see qrts_msacc_enabled.
        qthr_atomic32_set(&qrts_msacc_enabled, action == QRTS_MSACC_ON);
    return ref;
}
