// Process locks: the slow paths (spinning, queueing, hand-over), locking two
// processes, and lookups by pid.
//
// A waiting thread's record is its qthr_ts_event. This layer uses its queue
// links, wait_type as the word of locks the thread still wants (under the
// pid-hashed mutex while the record is queued) and wait_state as the
// waiting flag (1 while the thread waits for locks to be handed to it,
// cleared by the hand-over before the event is set), and its event.
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_lock.h"

#include <sched.h>

#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sched_settings.h"
#include "sys/posix/qrts_exit.h"

QrtsPixLock qrts_pix_locks[QRTS_NO_OF_PIX_LOCKS];

// Spin rounds before queueing, for main threads of the thread library and
// for other threads; set once at start-up.
static int proc_lock_spin_count QRTS_LOW_WRITE;
static int aux_proc_lock_spin_count QRTS_LOW_WRITE;

// Spin rounds between two yields of the processor.
#define PROC_LOCK_SPINS_PER_YIELD 25

// ---------------------------------------------------------------------------
// Set-up

void qrts_proc_lock_spin_limits(int cpus, int* main_limit, int* other_limit)
{
    if (cpus > 1) {
        int limit = 1000 + 32 * qrts_no_schedulers;
        *main_limit = limit > 2000 ? 2000 : limit;
        *other_limit = 50;
    } else if (cpus == 1) {
        // Spinning cannot help: the holder needs the one processor.
        *main_limit = *other_limit = 0;
    } else {
        *main_limit = 500;
        *other_limit = 25;
    }
}

// A thread that the thread library did not create may have got a
// temporary record; it goes back when the thread ends.
static void give_back_event_record(void)
{
    qthr_ts_event* tse = qthr_get_tse__();
    if (tse)
        qthr_leave_ts_event(tse);
}

void qrts_init_proc_lock(int cpus)
{
    // No thread holds two of them.
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_PROC_PIX};
    for (QrtsPixLock& pl : qrts_pix_locks) {
        int res = qthr_mutex_init_opt(&pl.mtx, &opt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
    }
    int res = qthr_install_exit_handler(give_back_event_record);
    if (res != 0)
        qrts_thr_fatal_error(res, "install thread exit handler");
    qrts_proc_lock_spin_limits(cpus, &proc_lock_spin_count, &aux_proc_lock_spin_count);
}

void qrts_proc_lock_prepare_proc_lock_waiter(void)
{
    qthr_ts_event* tse = qthr_get_ts_event();
    tse->wait_type = 0;
    qthr_leave_ts_event(tse);
}

void qrts_proc_lock_init(process* p)
{
    // No barrier: the process is published later by a release store.
    qthr_atomic32_init(&p->lock.flags, QRTS_PROC_LOCKS_ALL);
    for (qthr_ts_event*& q : p->lock.queue)
        q = nullptr;
}

// ---------------------------------------------------------------------------
// Waiter queues (pid-hashed mutex held)

static void enqueue_waiter(process* p, int ix, qthr_ts_event* wtr)
{
    qthr_ts_event* head = p->lock.queue[ix];
    if (!head) {
        wtr->next = wtr->prev = wtr;
        p->lock.queue[ix] = wtr;
    } else {
        wtr->next = head;
        wtr->prev = head->prev;
        head->prev->next = wtr;
        head->prev = wtr;
    }
}

static qthr_ts_event* dequeue_waiter(process* p, int ix)
{
    qthr_ts_event* wtr = p->lock.queue[ix];
    if (wtr->next == wtr) {
        p->lock.queue[ix] = nullptr;
    } else {
        wtr->next->prev = wtr->prev;
        wtr->prev->next = wtr->next;
        p->lock.queue[ix] = wtr->next;
    }
    return wtr;
}

// Takes for wtr, in lock order, the locks it wants, until one is busy or
// has waiters: then wtr is queued on that lock. Takes the locks taken out
// of wtr's wanted word.
static void try_acquire(process* p, qthr_ts_event* wtr)
{
    Uint32 wanted = wtr->wait_type;
    Uint32 got = 0;
    for (int ix = 0; ix < QRTS_PROC_LOCK_COUNT; ix++) {
        Uint32 lock = (Uint32)1 << ix;
        if (!(wanted & lock))
            continue;
        if (p->lock.queue[ix]) {
            enqueue_waiter(p, ix, wtr);
            break;
        }
        Uint32 wflg = lock << QRTS_PROC_LOCK_WAITER_SHIFT;
        // Acquire: the lock may be taken here.
        Uint32 old = (Uint32)qthr_atomic32_read_bor_acqb(&p->lock.flags, (Sint32)(lock | wflg));
        if (old & lock) {
            // Busy: the waiter flag stays, and the holder's release hands it
            // over (it needs this mutex to look at the queue).
            enqueue_waiter(p, ix, wtr);
            break;
        }
        // No barrier: the flag was ours for a moment only.
        qthr_atomic32_read_band(&p->lock.flags, ~(Sint32)wflg);
        got |= lock;
        if (got == wanted)
            break;
    }
    wtr->wait_type = wanted & ~got;
}

// ---------------------------------------------------------------------------
// Slow paths

static int spin_limit_of_caller(void)
{
    int main_thread;
    int res = qthr_get_main_thr_status(&main_thread);
    if (res != 0)
        qrts_thr_fatal_error(res, "get thread main status");
    return main_thread ? proc_lock_spin_count : aux_proc_lock_spin_count;
}

void qrts_proc_lock_failed(process* p, QrtsPixLock* pix_lock, Uint32 locks, Uint32 observed)
{
    const int spin_limit = spin_limit_of_caller();
    if (!locks)
        return;

    // Spin: take, whenever they are free, the wanted locks below the lowest
    // wanted lock that is taken (all of them when none is).
    Uint32 wanted = locks;
    Uint32 w = observed;
    int spins = spin_limit;
    int until_yield = PROC_LOCK_SPINS_PER_YIELD;
    for (;;) {
        Uint32 free_below = ((w & wanted) - 1) & ~w & wanted;
        if (free_below) {
            // Acquire: as in qrts_proc_lock.
            Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqb(&p->lock.flags, (Sint32)(w | free_below), (Sint32)w);
            if (act == w) {
                wanted &= ~free_below;
                if (!wanted)
                    return;
                spins = spin_limit;
                w |= free_below;
            } else {
                w = act;
            }
            continue;
        }
        if (spins <= 0)
            break;
        if (--until_yield == 0) {
            if (sched_yield() != 0)
                qrts_thr_fatal_error(errno, "yield");
            until_yield = PROC_LOCK_SPINS_PER_YIELD;
        } else {
            qthr_spin_body();
        }
        spins--;
        // No barrier: a fresh look; taking goes through the swap above.
        w = (Uint32)qthr_atomic32_read(&p->lock.flags);
    }

    // Queue for the rest.
    if (!pix_lock)
        pix_lock = qrts_pid2pixlock(p->id);
    qthr_ts_event* wtr = qthr_get_ts_event();
    wtr->wait_type = wanted;
    qthr_mutex_lock(&pix_lock->mtx);
    try_acquire(p, wtr);
    if (!wtr->wait_type) {
        qthr_mutex_unlock(&pix_lock->mtx);
    } else {
        // No barrier: the mutex orders it before the hand-over looks.
        qthr_atomic32_set(&wtr->wait_state, 1);
        qthr_mutex_unlock(&pix_lock->mtx);
        QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
        for (;;) {
            qthr_event_reset(&wtr->event);
            // Full barrier and acquire: the read comes after the reset, so a
            // hand-over that sets the event after it is not lost, and its
            // writes are seen once the flag reads 0.
            if (qthr_atomic32_read_mb(&wtr->wait_state) == 0)
                break;
            while (qthr_event_wait(&wtr->event) != 0)
                ;
        }
        qrts_msacc_set_state(prev);
    }
    qthr_leave_ts_event(wtr);
}

void qrts_proc_unlock_failed(process* p, QrtsPixLock* pix_lock, Uint32 locks)
{
    if (!pix_lock)
        pix_lock = qrts_pid2pixlock(p->id);
    qthr_ts_event* wake = nullptr;  // linked through next once out of every queue
    Uint32 emptied = 0;

    qthr_mutex_lock(&pix_lock->mtx);
    for (int ix = 0; ix < QRTS_PROC_LOCK_COUNT; ix++) {
        Uint32 lock = (Uint32)1 << ix;
        if (!(locks & lock))
            continue;
        qthr_ts_event* wtr = dequeue_waiter(p, ix);
        if (!p->lock.queue[ix])
            emptied |= lock;
        // wtr owns the lock now; it stays set in the lock word.
        wtr->wait_type &= ~lock;
        if (wtr->wait_type)
            try_acquire(p, wtr);
        if (!wtr->wait_type) {
            wtr->next = wake;
            wake = wtr;
        }
    }
    if (emptied) {
        // No barrier: the hand-over itself is ordered by the waiters' flags.
        qthr_atomic32_read_band(&p->lock.flags, ~(Sint32)(emptied << QRTS_PROC_LOCK_WAITER_SHIFT));
    }
    qthr_mutex_unlock(&pix_lock->mtx);

    while (wake) {
        qthr_ts_event* wtr = wake;
        wake = wtr->next;  // read before the waiter may go on
        // Release: the guarded data and the locks pass to the waiter.
        qthr_atomic32_set_relb(&wtr->wait_state, 0);
        qthr_event_set(&wtr->event);
    }
}

// ---------------------------------------------------------------------------
// Two processes

static bool caller_is_normal_scheduler(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    return esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL && esdp->no != 0;
}

// The locks of bits b up to and including `last`.
static Uint32 bits_from_to(Uint32 b, Uint32 last) { return ((last << 1) - 1) & ~(b - 1); }

// qrts_proc_safelock; `managed` says whether the caller may use processes
// without a reference (thread progress keeps them).
static void safelock(bool managed, process* a_proc, Uint32 a_have, Uint32 a_need, process* b_proc, Uint32 b_have,
                     Uint32 b_need)
{
    process* p1 = b_proc;
    process* p2 = nullptr;
    Uint32 have1 = b_have, need1 = b_need, have2 = 0, need2 = 0;
    if (a_proc == b_proc) {
        have1 |= a_have;
        need1 |= a_need;
    } else if (a_proc) {
        bool a_first = a_proc->id < b_proc->id;
        p1 = a_first ? a_proc : b_proc;
        p2 = a_first ? b_proc : a_proc;
        have1 = a_first ? a_have : b_have;
        need1 = a_first ? a_need : b_need;
        have2 = a_first ? b_have : a_have;
        need2 = a_first ? b_need : a_need;
    }
    need1 &= ~have1;
    need2 &= ~have2;
    if (!(need1 | need2))
        return;

    // The first lock to take, k, and the held locks that come after it in
    // the order: from k upwards when k is p1's, above k when it is p2's.
    Uint32 k = 1;
    Uint32 release;
    for (;; k <<= 1) {
        if (need1 & k) {
            release = QRTS_PROC_LOCKS_ALL & ~(k - 1);
            break;
        }
        if (need2 & k) {
            release = QRTS_PROC_LOCKS_ALL & ~bits_from_to(1, k);
            break;
        }
    }

    Uint32 rel1 = have1 & release, rel2 = have2 & release;
    bool ref1 = !managed && rel1 && rel1 == have1;
    bool ref2 = !managed && rel2 && rel2 == have2;
    if (ref1)
        qrts_proc_inc_refc(p1);
    if (ref2)
        qrts_proc_inc_refc(p2);
    if (rel1) {
        qrts_proc_unlock(p1, rel1);
        need1 |= rel1;
    }
    if (rel2) {
        qrts_proc_unlock(p2, rel2);
        need2 |= rel2;
    }

    for (Uint32 b = k; b <= QRTS_PROC_LOCK_TRACE;) {
        if (need1 & b) {
            // p1's locks up to the next one p2 needs, which comes after p1's
            // lock of the same bit.
            Uint32 last = b;
            while (last < QRTS_PROC_LOCK_TRACE && !(need2 & last))
                last <<= 1;
            Uint32 take = need1 & bits_from_to(b, last);
            qrts_proc_lock(p1, take);
            need1 &= ~take;
            b = (need2 & last) ? last : last << 1;
        } else if (need2 & b) {
            // p2's locks up to (not including) the next one p1 needs.
            Uint32 end = b;
            while (end <= QRTS_PROC_LOCK_TRACE && !(need1 & end))
                end <<= 1;
            Uint32 take = need2 & (end - 1) & ~(b - 1);
            qrts_proc_lock(p2, take);
            need2 &= ~take;
            b = end;
        } else {
            b <<= 1;
        }
    }

    if (ref1)
        qrts_proc_dec_refc(p1);
    if (ref2)
        qrts_proc_dec_refc(p2);
}

void qrts_proc_safelock(process* a_proc, Uint32 a_have, Uint32 a_need, process* b_proc, Uint32 b_have,
                        Uint32 b_need)
{
    safelock(caller_is_normal_scheduler(), a_proc, a_have, a_need, b_proc, b_have, b_need);
}

// ---------------------------------------------------------------------------
// Lookups

process* qrts_pid2proc_opt(process* c_p, Uint32 c_p_have_locks, Term pid, Uint32 need_locks, int flags)
{
    if (!is_internal_pid(pid))
        return nullptr;
    Uint32 need = need_locks;
    if (c_p && c_p->id == pid) {
        if (!(flags & QRTS_P2P_FLG_ALLOW_OTHER_X) && (qrts_proc_read_state(c_p) & QRTS_PSFLG_EXITING))
            return nullptr;
        need &= ~c_p_have_locks;
        if (!need) {
            if (flags & QRTS_P2P_FLG_INC_REFC)
                qrts_proc_inc_refc(c_p);
            return c_p;
        }
    }

    // Process memory is freed only after thread progress: an unmanaged
    // thread holds it back while it looks.
    QrtsThrPrgrDelayHandle delay = qrts_thr_progress_unmanaged_delay();
    process* proc = qrts_proc_lookup_raw(pid);
    if (!proc || !need) {
        if (proc && (flags & QRTS_P2P_FLG_INC_REFC))
            qrts_proc_inc_refc(proc);
        qrts_thr_progress_unmanaged_continue(delay);
        return proc;
    }

    bool extra_ref = false;
    if (qrts_proc_trylock(proc, need) == 0) {
        if (flags & QRTS_P2P_FLG_INC_REFC)
            qrts_proc_inc_refc(proc);
    } else {
        if (flags & QRTS_P2P_FLG_TRY_LOCK) {
            qrts_thr_progress_unmanaged_continue(delay);
            return &qrts_invalid_process;
        }
        if (flags & QRTS_P2P_FLG_INC_REFC)
            qrts_proc_inc_refc(proc);
        if (delay != QRTS_THR_PRGR_DHANDLE_MANAGED) {
            // A reference keeps the process while this thread waits, not the
            // delay, which must not hold thread progress up that long.
            qrts_proc_inc_refc(proc);
            extra_ref = true;
            qrts_thr_progress_unmanaged_continue(delay);
            delay = QRTS_THR_PRGR_DHANDLE_MANAGED;
        }
        safelock(qrts_thr_progress_is_managed_thread(), c_p, c_p_have_locks, c_p_have_locks, proc, 0, need);
    }

    // The process may have started to exit, or left the table, meanwhile.
    bool gone = (flags & QRTS_P2P_FLG_ALLOW_OTHER_X) ? qrts_proc_lookup_raw(pid) != proc
                                                     : (qrts_proc_read_state(proc) & QRTS_PSFLG_EXITING) != 0;
    process* res = proc;
    if (gone) {
        qrts_proc_unlock(proc, need);
        if (flags & QRTS_P2P_FLG_INC_REFC)
            qrts_proc_dec_refc(proc);
        res = nullptr;
    }
    if (extra_ref)
        qrts_proc_dec_refc(proc);
    qrts_thr_progress_unmanaged_continue(delay);
    return res;
}

static process* lookup_inc_refc(Term pid, bool allow_exiting)
{
    QrtsThrPrgrDelayHandle delay = qrts_thr_progress_unmanaged_delay();
    process* p = qrts_proc_lookup_raw(pid);
    if (p && !allow_exiting && (qrts_proc_read_state(p) & QRTS_PSFLG_EXITING))
        p = nullptr;
    if (p)
        qrts_proc_inc_refc(p);
    qrts_thr_progress_unmanaged_continue(delay);
    return p;
}

process* qrts_proc_lookup_inc_refc(Term pid) { return lookup_inc_refc(pid, false); }

process* qrts_proc_lookup_raw_inc_refc(Term pid) { return lookup_inc_refc(pid, true); }
