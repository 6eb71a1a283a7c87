// Process scheduling state and the enqueue of processes.
#include "drux/proc/qrts_proc_state.h"

#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/trace/qrts_sys_monitor.h"

// Runnable: active and neither queued, running, suspended nor running
// dirty; or exiting and not running on a normal scheduler.
static bool state_runnable(Uint32 n)
{
    if (n & QRTS_PSFLG_EXITING)
        return !(n & (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS));
    return (n & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_RUNNING | QRTS_PSFLG_SUSPENDED |
                 QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS)) ==
           QRTS_PSFLG_ACTIVE;
}

static Uint32 with_prq_prio(Uint32 n, int prio)
{
    return (n & ~QRTS_PSFLGS_PRQ_PRIO) | ((Uint32)prio << QRTS_PSFLGS_PRQ_PRIO_OFFSET);
}

// The functions of the wake-up path are inline in qrts_schedule_process,
// which a message to a waiting process takes: one call instead of five.
static QRTS_FORCE_INLINE int decide(Uint32 a, Uint32* np, int prio)
{
    Uint32 n = *np;
    if ((n & (QRTS_PSFLG_DIRTY_ACTIVE_SYS | QRTS_PSFLG_ACTIVE_SYS | QRTS_PSFLG_SUSPENDED)) == QRTS_PSFLG_SUSPENDED)
        return QRTS_ENQUEUE_NOT;  // exiting and suspended, no system work
    // The record itself may be queued.
    bool own = !(a & QRTS_PSFLG_IN_RUNQ) && qrts_psflgs_get_usr_prio(a) == prio;
    const Uint32 dirty_work = QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC | QRTS_PSFLG_DIRTY_ACTIVE_SYS;

    if ((n & dirty_work) && !(n & QRTS_PSFLG_SYS_TASKS)) {
        if (n & QRTS_PSFLG_EXITING) {
            n &= ~dirty_work;  // an exiting process finishes on a normal scheduler
        } else {
            int queue = (n & (QRTS_PSFLG_DIRTY_ACTIVE_SYS | QRTS_PSFLG_DIRTY_CPU_PROC)) ? QRTS_ENQUEUE_DIRTY_CPU_QUEUE
                                                                                     : QRTS_ENQUEUE_DIRTY_IO_QUEUE;
            if (!own)
                return -queue;
            *np = with_prq_prio(n | QRTS_PSFLG_IN_RUNQ, prio);
            return queue;
        }
    }

    // The highest-priority queue already holding an entry (0x10: none).
    Uint32 in_prq = ((a & QRTS_PSFLG_IN_PRQ_MASK) >> QRTS_PSFLG_IN_PRQ_MAX_BIT) | 0x10;
    Uint32 highest = in_prq & (0u - in_prq);
    if (((Uint32)1 << prio) >= highest) {
        *np = n;
        return QRTS_ENQUEUE_NOT;
    }
    n |= QRTS_PSFLG_IN_PRQ_MAX << prio;
    if (!own) {
        *np = n;
        return -QRTS_ENQUEUE_NORMAL_QUEUE;
    }
    *np = with_prq_prio(n | QRTS_PSFLG_IN_RUNQ, prio);
    return QRTS_ENQUEUE_NORMAL_QUEUE;
}

int enqueue_decision(Uint32 a, Uint32* np, int prio) { return decide(a, np, prio); }

static QRTS_FORCE_INLINE int change_state(process* p, Uint32 clear_mask, Uint32 set_mask, Uint32* statep, int* prio)
{
    Uint32 a = *statep;
    for (;;) {
        if ((a & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_FREE)) == QRTS_PSFLG_FREE) {
            *statep = a;
            return QRTS_ENQUEUE_NOT;
        }
        Uint32 n = set_mask | (a & ~clear_mask);
        int decision = QRTS_ENQUEUE_NOT;
        if (state_runnable(n)) {
            *prio = qrts_psflgs_get_act_prio(n);
            decision = decide(a, &n, *prio);
        }
        // Acquire and release, no full fence: every decision is taken on
        // this one word, so the order of its changes (one total order for
        // all of them) decides who enqueues. The release publishes what this
        // thread did before (a queued message, a timer fired) to the
        // scheduler whose change of the word comes next, which acquires it
        // (schedule_out and schedule_in, qrts_schedule.cpp); the acquire
        // pairs with their release in turn. No protocol here orders a store
        // to another variable before a load of the word: the signal queues
        // are read and written under the message-queue lock, the run queues
        // under their mutex.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqrelb(&p->state, (Sint32)n, (Sint32)a);
        if (act == a || (decision == QRTS_ENQUEUE_NOT && n == act)) {
            *statep = n;
            // The profile hears of a process that becomes runnable.
            if (QRTS_UNLIKELY(qrts_system_profile_flags & QRTS_PROFILE_RUNNABLE_PROCS) && act == a &&
                (n & ~a & QRTS_PSFLG_ACTIVE) && !(n & QRTS_PSFLG_EXITING))
                profile_runnable_proc(p, am_active);
            return decision;
        }
        a = act;
    }
}

int change_process_state(process* p, Uint32 clear_mask, Uint32 set_mask, Uint32* statep, int* prio,
                         Uint32 enqueue_flags)
{
    return change_state(p, clear_mask, set_mask, statep, prio);
}

// ---------------------------------------------------------------------------
// Choosing the run queue

static Sint32 runq_len_at(QrtsRunQueue* rq, int level)
{
    // No barrier: a length compared with a limit, a hint.
    return qthr_atomic32_read(level < QRTS_NO_PROC_PRIO_LEVELS ? &rq->prio_info[level].len : &rq->ports.info.len);
}

// The queue the migration path mp of rq, which emigrates work of priority
// prio, sends it to, or null when it stays on rq.
static QrtsRunQueue* emigration_target(QrtsMigrationPath* mp, QrtsRunQueue* rq, int prio)
{
    QrtsMigrationPathLevel* e = &mp->prio[prio];
    QrtsRunQueue* target = e->runq;
    if ((mp->flags & (QRTS_RUNQ_FLG_EVACUATE_MAX << prio)) ||
        ((mp->flags & QRTS_RUNQ_FLG_INACTIVE) && (qrts_runq_flags(rq) & QRTS_RUNQ_FLG_INACTIVE)))
        return target;
    if (!target)
        return nullptr;
    if (mp->sched_util) {
        if ((qrts_runq_flags(target) & QRTS_RUNQ_FLG_NONEMPTY) ||
            (Sint64)qrts_get_sched_util(target, 0, 1) >= e->limit_other ||
            e->limit_this >= (Sint64)qrts_get_sched_util(rq, 0, 1))
            return nullptr;
        return target;
    }
    if (e->limit_this >= runq_len_at(rq, prio) || runq_len_at(target, prio) >= e->limit_other)
        return nullptr;
    return target;
}

// A dirty queue's entry, unless one is there already.
static QRTS_NOINLINE QrtsRunQueue* select_dirty_queue(int decision, int prio, process* p)
{
    bool cpu = decision == QRTS_ENQUEUE_DIRTY_CPU_QUEUE || decision == -QRTS_ENQUEUE_DIRTY_CPU_QUEUE;
    Uint32 bit = (Uint32)1 << (prio + (cpu ? 0 : 4));
    // No barrier: the bit only keeps a second entry out; the queue's
    // mutex orders the entry itself.
    Uint32 old = (Uint32)qthr_atomic32_read_bor(&p->dirty_runq_bits, (Sint32)bit);
    if (!(old & bit))
        return cpu ? qrts_dirty_cpu_runq() : qrts_dirty_io_runq();
    // An entry is there already: the record itself does not go in.
    if (decision > 0) {
        // Acquire and release: as in change_process_state.
        Uint32 s = (Uint32)qthr_atomic32_read_band_acqrelb(&p->state, ~(Sint32)QRTS_PSFLG_IN_RUNQ);
        if ((s & (QRTS_PSFLG_FREE | QRTS_PSFLG_ACTIVE)) == QRTS_PSFLG_FREE)
            qrts_proc_dec_refc(p);
    }
    return nullptr;
}

static QRTS_FORCE_INLINE QrtsRunQueue* select_queue(int decision, int prio, process* p)
{
    switch (decision) {
    case QRTS_ENQUEUE_NOT:
        return nullptr;
    case QRTS_ENQUEUE_NORMAL_QUEUE:
    case -QRTS_ENQUEUE_NORMAL_QUEUE:
        break;
    default:
        return select_dirty_queue(decision, prio, p);
    }

    // Acquire: the queue named by the word was set up before it was stored.
    Sint word = qthr_atomic_read_acqb(&p->run_queue);
    QrtsRunQueue* rq = (QrtsRunQueue*)(word & ~(Sint)3);
    // Only scheduler threads (managed threads) migrate work, and only work
    // that belongs to a queue.
    if (!rq || (word & 1) || !qrts_thr_progress_is_managed_thread())
        return rq;
    // Acquire: the paths were filled before they were published.
    QrtsMigrationPaths* mps = (QrtsMigrationPaths*)qthr_atomic_read_acqb(&qrts_migration_paths);
    QrtsMigrationPath* mp = mps ? &mps->mpath[rq->ix] : nullptr;
    if (!mp || !(mp->flags & (QRTS_RUNQ_FLG_EMIGRATE_MAX << prio)))
        return rq;
    QrtsRunQueue* target = emigration_target(mp, rq, prio);
    if (!target)
        return rq;
    for (;;) {
        // Acquire and release: as the reads of the word above; the word
        // changes only while the process is not bound.
        Sint act = qthr_atomic_cmpxchg_mb(&p->run_queue, (Sint)target | (word & 2), word);
        if (act == word)
            return target;
        if (act & 1)
            return (QrtsRunQueue*)(act & ~(Sint)3);  // bound meanwhile
        word = act;
    }
}

QrtsRunQueue* select_enqueue_run_queue(int decision, int prio, process* p) { return select_queue(decision, prio, p); }

// ---------------------------------------------------------------------------
// Enqueueing

void qrts_runq_flush_deferred(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (!esdp || !esdp->deferred.n)
        return;
    qrts_runq_lock(esdp->run_queue);
    qrts_runq_enqueue_deferred(esdp);
    qrts_runq_unlock(esdp->run_queue);
}

// Whether the entry for the scheduler's own queue rq waits for the running
// process's switch-out instead of taking the queue's mutex now: the process
// that a message wakes is then queued under the mutex that the sender's
// switch-out takes anyway, one lock and release of the mutex fewer per
// wake-up. Only while this is the one online scheduler, since no other
// scheduler could take the entry meanwhile; a switch-out follows every run
// of a process.
static QRTS_FORCE_INLINE bool defer_enqueue(QrtsSchedulerData* esdp, QrtsRunQueue* rq, int prio, process* entry)
{
    if (!esdp || esdp->run_queue != rq || esdp->type != QRTS_SCHED_TYPE_NORMAL || !esdp->current_process ||
        esdp->deferred.n == QRTS_SCHED_DEFERRED_ENQUEUES)
        return false;
    // A scheduler brought online meanwhile finds the entry once the
    // switch-out has queued it.
    if (qrts_online_run_queues_hint() != 1)
        return false;
    esdp->deferred.prio[esdp->deferred.n] = prio;
    esdp->deferred.entry[esdp->deferred.n++] = entry;
    return true;
}

static QRTS_FORCE_INLINE void enqueue(int decision, int prio, process* p)
{
    QrtsRunQueue* rq = select_queue(decision, prio, p);
    if (!rq)
        return;
    process* entry = decision < 0 ? make_proxy_proc(nullptr, p, prio) : p;
    bool dirty = !qrts_runq_is_normal(rq);
    if (dirty)
        qrts_proc_inc_refc(p);  // the dirty queue's entry keeps the process

    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (!dirty && defer_enqueue(esdp, rq, prio, entry))
        return;
    qrts_runq_lock(rq);
    // Entries waiting for the switch-out go first: they were made runnable
    // before this one.
    if (esdp && esdp->run_queue == rq && esdp->deferred.n)
        qrts_runq_enqueue_deferred(esdp);
    qrts_runq_enqueue_proc(rq, prio, entry);
    qrts_runq_unlock(rq);

    if (dirty)
        wake_dirty_scheduler(rq);
    else
        qrts_sched_poke(rq->scheduler->ssi);
}

void enqueue_process(int decision, int prio, process* p) { enqueue(decision, prio, p); }

process* make_proxy_proc(process* old_proxy, process* p, int prio)
{
    Uint32 state = qrts_psflgs_all_prio(prio) | (QRTS_PSFLG_IN_PRQ_MAX << prio) | QRTS_PSFLG_IN_RUNQ | QRTS_PSFLG_PROXY;
    // The proxy's queue is p's, without flag bit 1 (acquire: as every read
    // of the word).
    Sint runq = qthr_atomic_read_acqb(&p->run_queue) & ~(Sint)2;
    process* proxy = old_proxy;
    qrts_proc_inc_refc(p);
    if (proxy) {
        process* previous = proxy->real_proc;
        // Acquire and release: as every change of a state word.
        qthr_atomic32_set_mb(&proxy->state, (Sint32)state);
        Sint word = qthr_atomic_read(&proxy->run_queue);
        Sint act;
        // Acquire and release: as every change of a run-queue word.
        while ((act = qthr_atomic_cmpxchg_mb(&proxy->run_queue, runq, word)) != word)
            word = act;
        qrts_proc_dec_refc(previous);
    } else {
        proxy = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
        // No barriers: the proxy is shared once queued, under the mutex.
        qthr_atomic32_init(&proxy->state, (Sint32)state);
        qthr_atomic_init(&proxy->run_queue, runq);
    }
    proxy->id = p->id;
    proxy->real_proc = p;
    return proxy;
}

void qrts_schedule_process(process* p, Uint32 state, Uint32 enqueue_flags)
{
    int prio = -1;
    int decision = change_state(p, 0, QRTS_PSFLG_ACTIVE, &state, &prio);
    enqueue(decision, prio, p);
}

void resume_suspended_process(int take_reference, Term pid)
{
    // An exiting process is resumed too: it must not stay suspended while
    // it finishes its exit.
    int flags = QRTS_P2P_FLG_ALLOW_OTHER_X | (take_reference ? QRTS_P2P_FLG_INC_REFC : 0);
    process* p = qrts_pid2proc_opt(nullptr, 0, pid, QRTS_PROC_LOCK_STATUS, flags);
    if (!p)
        return;
    qrts_resume(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    if (take_reference)
        qrts_proc_dec_refc(p);
}

void resume_suspended_process_list(int take_reference, QrtsSuspendedWaiters* waiters)
{
    for (Term& pid : waiters->pid) {
        if (is_internal_pid(pid))
            resume_suspended_process(take_reference, pid);
        pid = NIL;
    }
    while (QrtsProcList* plp = qrts_proclist_peek_first(waiters->list)) {
        qrts_proclist_delete(&waiters->list, plp);
        resume_suspended_process(take_reference, qrts_proclist_pid(plp));
        qrts_proclist_destroy(plp);
    }
}

void qrts_set_dirty_active_sys(process* p)
{
    Uint32 state = qrts_proc_read_state(p);
    if (state & (QRTS_PSFLG_DIRTY_ACTIVE_SYS | QRTS_PSFLG_EXITING))
        return;
    int prio = -1;
    int decision = change_process_state(p, 0, QRTS_PSFLG_DIRTY_ACTIVE_SYS, &state, &prio, QRTS_PROC_LOCK_MAIN);
    if (decision != QRTS_ENQUEUE_NOT)
        enqueue_process(decision, prio, p);
}
