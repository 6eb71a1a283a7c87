// The scheduling loop: between two processes, charge the one that ran and
// queue it again if it is still runnable, keep timers, balance, aux work,
// misc operations, ports and I/O going, steal or sleep when there is no
// work, and pick the next process by priority.
//
// The run queue's mutex is held at the top of every pass of the loop and
// released around everything that may block, take other locks or run long.
// Process locks are never taken while it is held, except that the status
// and trace locks of the process being scheduled out are held while it is
// queued on another scheduler's queue.
#include <climits>
#include <unistd.h>

#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/sig/qrts_dirty_signals.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/trace/qrts_trace.h"
#include "sys/common/qrts_check_io.h"
#include "sys/common/qrts_check_io_state.h"
#include "sys/posix/qrts_exit.h"

int qrts_sched_context_reds(void)
{
    int level = qrts_modified_timing_level;
    return level >= 0 && level < QRTS_MODIFIED_TIMING_LEVELS ? qrts_modified_timings[level].reds : 4000;
}

#define MIN_SCHEDULE_COST 400
#define TIME_READ_REDS 3999  // re-read the clock after more than this
#define MISC_OPS_PER_PASS 5

#define RUNNING_ANY \
    (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS)
#define DIRTY_WORK (QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC | QRTS_PSFLG_DIRTY_ACTIVE_SYS)
#define SYS_WORK (QRTS_PSFLG_SYS_TASKS | QRTS_PSFLG_NMSG_SIG_IN_Q | QRTS_PSFLG_SIG_Q)
#define ACTIVE_ANY (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_ACTIVE_SYS | QRTS_PSFLG_DIRTY_ACTIVE_SYS)

static void free_proxy(process* proxy)
{
    qrts_proc_dec_refc(proxy->real_proc);
    qrts_free(QRTS_ALC_T_PROC, proxy);
}

// Not suspended without system work, and active somehow.
static bool runnable_state(Uint32 s)
{
    const Uint32 sys = QRTS_PSFLG_ACTIVE_SYS | QRTS_PSFLG_DIRTY_ACTIVE_SYS;
    return (s & ACTIVE_ANY) && !((s & QRTS_PSFLG_SUSPENDED) && !(s & sys));
}

// A collection is due before the process runs.
static bool wants_gc(process* p)
{
    return qrts_gc_needed((Uint)(p->stop - p->htop), p->heap_frag_words) || p->off_heap.overhead > p->bin_vheap_block ||
           (p->flags & F_GC_PENDING);
}

static bool gc_allowed(process* p) { return !(p->flags & (F_GC_POSTPONED | F_DISABLE_GC)); }

// Whether p has a call-time breakpoint, which is charged at every switch in
// and out. Most processes have no process-specific data at all: the pointer
// is looked at before the call. No barrier: a null pointer orders nothing
// after it, and a set one is read again, with its order, by the lookup.
static bool has_call_time_bp(process* p)
{
    return qthr_atomic_read(&p->proc_data) && qrts_psd_get(p, QRTS_PSD_CALL_TIME_BP);
}

// The leader's pass of thread progress (every other managed thread's
// confirmation checked, the value advanced, the wake-ups due run) is a
// tenth of a light process's whole switch, and a busy scheduler alone
// leads at every safe point. A leading scheduler therefore runs the pass
// once it has charged LEADER_PASS_REDS reductions since the last one, or at
// the LEADER_PASS_SKIPS-th safe point since (a scheduler that runs only
// ports charges none): one step of the value per time slice of work or so
// while it is busy. A block is obeyed at once, and a thread that waits for
// a wake-up has the passes at every safe point until its value is
// reached. A scheduler that runs out of
// work goes inactive, which runs the pass and gives the post up
// (qrts_thr_progress_active), so an idle leader holds nothing back.
#define LEADER_PASS_REDS 4000
#define LEADER_PASS_SKIPS 10

// A normal scheduler's confirmation of thread progress; true when the
// caller must run qrts_thr_progress_leader_update (with rq unlocked): it
// leads and the pass is due, or a block is in effect.
static QRTS_FORCE_INLINE bool thr_progress_due(QrtsSchedulerData* esdp)
{
    QrtsThrPrgrData* tpd = &esdp->thr_progress_data;
    if (!tpd->leader)
        return qrts_thr_progress_update(tpd);
    if (esdp->reductions - esdp->thr_prgr_pass_reds < LEADER_PASS_REDS &&
        ++esdp->thr_prgr_skipped < LEADER_PASS_SKIPS && !qrts_thr_progress_pass_wanted())
        return false;
    esdp->thr_prgr_pass_reds = esdp->reductions;
    esdp->thr_prgr_skipped = 0;
    return true;
}

// The confirmation, with the leader's pass when due; rq unlocked.
static QRTS_FORCE_INLINE void thr_progress_step(QrtsSchedulerData* esdp)
{
    if (thr_progress_due(esdp))
        qrts_thr_progress_leader_update(&esdp->thr_progress_data);
}

// Schedules p out: its new state, and its queueing when it is still
// runnable. p's main lock held on entry and released on return; rq locked
// on return. Another queue an entry goes to is locked only for the append;
// an entry for rq is appended once rq is locked for the pass.
// *proxyp: a proxy left over from this call, re-used or freed.
//
// A normal scheduler also confirms thread progress here, between releasing
// p and locking rq, and returns true: the pass that follows skips its own
// confirmation. The leader's pass otherwise costs the pass an extra
// release and retake of rq (the pass may block or wake other threads, so
// it never runs under the mutex). Nothing of p is read after this point but its
// address, so the confirmation is as good as one a moment later; the
// entries appended after it (p's, and those p made runnable) are held by
// their queued state, which keeps each of them from being freed.
//
// Inline where the loop schedules out the process that ran (every switch
// passes there), out of line for the rarer schedule-outs of the pass.
//
// *handoff (null for the schedule-outs of the pass): when p leaves the
// queue and made exactly one entry for rq runnable while it ran, and rq
// holds no other process, that entry is left out of the queue and returned
// here with its priority in *handoff_prio: the pick that follows would take
// it anyway. The caller runs it, or queues it, before it lets go of rq
// (handoff_quiet): until then nobody but this thread can look at the queue,
// and the entry's state word says it is queued, as for a deferred entry.
static QRTS_FORCE_INLINE bool schedule_out_inline(QrtsSchedulerData* esdp, QrtsRunQueue* rq, process* p, int calls,
                                                  process** proxyp, process** handoff = nullptr,
                                                  int* handoff_prio = nullptr)
{
    const bool normal = esdp->type == QRTS_SCHED_TYPE_NORMAL;
    if (normal && esdp->pending_signal.sig)
        qrts_proc_sig_send_pending(p, esdp);

    Sint32 reds = calls - (Sint32)esdp->virtual_reds;
    esdp->virtual_reds = 0;
    Sint32 cost = reds < MIN_SCHEDULE_COST ? MIN_SCHEDULE_COST : reds;
    if (qrts_check_io_sched_pollset)
        // No barrier: a count that decides when to poll, nothing more.
        qthr_atomic32_add(&qrts_sched_io_check_reds, cost);
    p->reductions += (Uint)reds;

    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE);
    if (p->trace_msg_queue) {
        qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE);
        qrts_schedule_flush_trace_messages(p, 1);
        qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE);
    }
    esdp->reductions += (Uint64)cost;

    // No barrier: the word only seeds the swap below, which orders what it
    // needs whether it succeeds or hands back the current word.
    Uint32 a = (Uint32)qthr_atomic32_read(&p->state), n;
    int decision, prio = -1;
    for (;;) {
        n = a;
        if (normal) {
            n &= ~(QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS);
            if ((n & QRTS_PSFLG_DIRTY_ACTIVE_SYS) && (p->flags & (F_GC_POSTPONED | F_DISABLE_GC)))
                n &= ~QRTS_PSFLG_DIRTY_ACTIVE_SYS;
        } else {
            n &= ~(QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS);
        }
        if ((n & QRTS_PSFLG_ACTIVE_SYS) && !(n & SYS_WORK))
            n &= ~QRTS_PSFLG_ACTIVE_SYS;
        if ((a & SYS_WORK) && !(a & (QRTS_PSFLG_ACTIVE_SYS | QRTS_PSFLG_FREE)))
            n |= QRTS_PSFLG_ACTIVE_SYS;
        decision = QRTS_ENQUEUE_NOT;
        if (runnable_state(n)) {
            prio = qrts_psflgs_get_act_prio(n);
            decision = enqueue_decision(a, &n, prio);
        }
        // Acquire and release (change_process_state says why no full
        // fence): the release hands what the process did while it ran to
        // the thread whose change of the word makes it runnable again or
        // takes it in next; the acquire pairs with a sender's release, so
        // a message whose ACTIVE this swap sees is seen too.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqrelb(&p->state, (Sint32)n, (Sint32)a);
        if (act == a)
            break;
        a = act;
    }
    // The profile hears of a process that waits now.
    if (QRTS_UNLIKELY(qrts_system_profile_flags & QRTS_PROFILE_RUNNABLE_PROCS) && normal &&
        !(n & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_EXITING | QRTS_PSFLG_SUSPENDED)))
        profile_runnable_proc(p, am_inactive);

    QrtsRunQueue* target = decision != QRTS_ENQUEUE_NOT ? select_enqueue_run_queue(decision, prio, p) : nullptr;
    process* own_entry = nullptr;  // queued on rq once it is locked below
    if (target) {
        process* entry = p;
        if (decision < 0) {
            entry = make_proxy_proc(*proxyp, p, prio);
            *proxyp = nullptr;
        }
        // Every dirty-queue entry holds one reference, also a new entry on
        // the dirty queue this scheduler serves: the reference of the entry
        // it took the process from is dropped at the end all the same.
        if (!qrts_runq_is_normal(target))
            qrts_proc_inc_refc(p);
        if (target == rq) {
            own_entry = entry;
        } else {
            qrts_runq_lock(target);
            qrts_runq_enqueue_proc(target, prio, entry);
            qrts_runq_unlock(target);
            qrts_notify_inc_runq(target);
        }
    } else if (*proxyp) {
        free_proxy(*proxyp);
        *proxyp = nullptr;
    }

    // The process locks go before rq is taken: releasing a lock that another
    // scheduler (which took p from a queue meanwhile) waits for takes the
    // waiter queue's lock, which comes before run-queue mutexes.
    esdp->current_process = nullptr;
    if (normal)
        p->sched_data = nullptr;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE);

    // A process waiting for a dirty scheduler cannot handle the signals it
    // has queued: its dirty-process signal handler does, now rather than
    // after the dirty call.
    if ((n & QRTS_PSFLG_SIG_IN_Q_MASK) && qrts_state_dirty_not_running(n))
        qrts_ensure_dirty_proc_signals_handled(p, n, -1, 0);

    if (normal)
        thr_progress_step(esdp);
    // An entry for rq goes in under the pass's own lock of rq, after those
    // that p made runnable while it ran. Until then its state word says it
    // is queued, so nobody else queues or frees it.
    qrts_runq_lock(rq);
    if (esdp->deferred.n) {
        if (handoff && !own_entry && esdp->deferred.n == 1 && rq->len == 0) {
            *handoff = esdp->deferred.entry[0];
            *handoff_prio = esdp->deferred.prio[0];
            esdp->deferred.n = 0;
        } else {
            qrts_runq_enqueue_deferred(esdp);
        }
    }
    if (own_entry)
        qrts_runq_enqueue_proc(rq, prio, own_entry);
    rq->reductions += (Uint64)reds;
    rq->prio_info[qrts_psflgs_get_usr_prio(n)].reds += cost;
    rq->check_balance_reds -= cost;
    rq->wakeup_other.reds += reds;
    esdp->check_time_reds += (Uint32)reds;

    qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER);
    if (normal) {
        if ((n & QRTS_PSFLG_FREE) && esdp->free_process == p)
            esdp->free_process = nullptr;
    } else {
        // The reference the dirty queue's entry held.
        qrts_runq_unlock(rq);
        qrts_proc_dec_refc(p);
        qrts_runq_lock(rq);
    }
    return normal;
}

static QRTS_NOINLINE bool schedule_out(QrtsSchedulerData* esdp, QrtsRunQueue* rq, process* p, int calls,
                                       process** proxyp)
{
    return schedule_out_inline(esdp, rq, p, calls, proxyp);
}

// Runs up to five misc operations of rq (locked on entry and on return).
// The flag may also be set with an empty list, to make the scheduler look
// at its queue during a full multi-scheduling block: it is cleared then.
static void run_misc_ops(QrtsRunQueue* rq)
{
    QrtsMiscOpList* first = rq->misc.first;
    if (!first) {
        // No barrier: as below.
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_MISC_OP);
        return;
    }
    QrtsMiscOpList* last = first;
    for (int i = 1; i < MISC_OPS_PER_PASS && last->next; i++)
        last = last->next;
    rq->misc.first = last->next;
    if (!rq->misc.first) {
        rq->misc.last = nullptr;
        // No barrier: the mutex orders the flag with the list.
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_MISC_OP);
    }
    last->next = nullptr;
    qrts_runq_unlock(rq);
    while (first) {
        QrtsMiscOpList* next = first->next;
        first->func(first->arg);
        qrts_free_misc_op(first);
        first = next;
    }
    qrts_runq_lock(rq);
}

// Whether a pass of the loop that starts now on rq (locked, holding no
// process) and a normal scheduler that confirmed thread progress since it
// took rq would do nothing but pick the entry handed off by the
// schedule-out (schedule_out_inline): no clock read or timers due, no
// balance check, migration, suspension, aux work, I/O poll, misc
// operations, binding check or ports, and no other scheduler online to
// wake. Each test is the one the pass makes.
static QRTS_FORCE_INLINE bool handoff_quiet(QrtsSchedulerData* esdp, QrtsRunQueue* rq, int budget)
{
    const Uint32 busy = QRTS_RUNQ_FLG_SUSPENDED | QRTS_RUNQ_FLG_MSB_EXEC | QRTS_RUNQ_FLG_MISC_OP |
                        QRTS_RUNQ_FLG_CHK_CPU_BIND | QRTS_RUNQ_FLG_PORTS | QRTS_RUNQ_FLG_HALTING;
    if (esdp->check_time_reds > TIME_READ_REDS || esdp->last_monotonic_time >= *esdp->next_tmo_ref ||
        rq->check_balance_reds <= 0 || (qrts_runq_flags(rq) & busy) || qrts_online_run_queues_hint() != 1)
        return false;
    // Acquire: as every read of the paths.
    QrtsMigrationPaths* mps = (QrtsMigrationPaths*)qthr_atomic_read_acqb(&qrts_migration_paths);
    if (mps->mpath[rq->ix].flags & (QRTS_RUNQ_FLG_IMMIGRATE_MAX * 0x1fu))
        return false;
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    // No barriers: a flag or a count that changes meanwhile is seen at the
    // next pass, as in the pass itself.
    if (qthr_atomic32_read(&ssi->aux_work))
        return false;
    return !(qrts_check_io_sched_pollset && ssi->psi && qthr_atomic32_read(&qrts_sched_io_check_reds) > 2 * budget);
}

// What queueing the handed-off entry at priority prio and taking it again
// would have left in rq (locked): its statistics, and the queue counted as
// non-empty.
static QRTS_FORCE_INLINE void handoff_account(QrtsRunQueue* rq, int prio)
{
    if (!(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_NONEMPTY))
        qrts_non_empty_runq(rq);
    if (rq->max_len < 1)
        rq->max_len = 1;
    if (rq->prio_info[prio].max_len < 1)
        rq->prio_info[prio].max_len = 1;
    // The pass drops them with one online scheduler.
    rq->wakeup_other.reds = 0;
}

// Takes the next entry by priority (rq locked): max, then high, then normal
// and low together, low entries passed over by their schedule count. Null
// when no process is queued.
static process* pick_entry(QrtsRunQueue* rq, Uint32 flags)
{
    Uint32 nonempty = flags & (QRTS_RUNQ_FLGS_QMASK & ~QRTS_RUNQ_FLG_PORTS);
    if (!nonempty)
        return nullptr;
    int qp = __builtin_ctz(nonempty);
    if (qp > QRTS_PRIORITY_NORMAL)
        qp = QRTS_PRIORITY_NORMAL;
    QrtsRunPrioQueue* q = &rq->procs[qp];
    process* e = q->first;
    if (qp == QRTS_PRIORITY_NORMAL) {
        while (--e->low_prio_skips != 0 && e->runq_next) {
            // Passed over: to the tail.
            q->first = e->runq_next;
            e->runq_next = nullptr;
            q->last->runq_next = e;
            q->last = e;
            e = q->first;
        }
    }
    q->first = e->runq_next;
    if (!q->first)
        q->last = nullptr;
    e->runq_next = nullptr;
    rq->len--;
    int prio = qrts_psflgs_get_prq_prio(qrts_proc_read_state(e));
    // No barriers: the mutex orders these with the queue; others read hints.
    Sint32 len = qthr_atomic32_read(&rq->prio_info[prio].len) - 1;
    qthr_atomic32_set(&rq->prio_info[prio].len, len);
    if (len == 0)
        qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_NONEMPTY_OF(prio));
    return e;
}

// Schedules in the entry (rq locked): the process it stands for with its
// running bit set, or null (rq still locked) when that may not run now.
static process* schedule_in(QrtsSchedulerData* esdp, QrtsRunQueue* rq, process* entry, process** proxyp)
{
    const int type = esdp->type;
    // No barrier: the queue priority and the proxy flag were set before the
    // entry was queued, under rq's mutex.
    Uint32 entry_state = (Uint32)qthr_atomic32_read(&entry->state);
    int prio = qrts_psflgs_get_prq_prio(entry_state);
    Uint32 clear = type == QRTS_SCHED_TYPE_NORMAL ? QRTS_PSFLG_IN_PRQ_MAX << prio : 0;
    process* p = entry;
    if (entry_state & QRTS_PSFLG_PROXY) {
        p = entry->real_proc;
        if (*proxyp)
            free_proxy(*proxyp);
        *proxyp = entry;
    } else {
        clear |= QRTS_PSFLG_IN_RUNQ;
    }
    if (type != QRTS_SCHED_TYPE_NORMAL) {
        Uint32 bit = (Uint32)1 << (prio + (type == QRTS_SCHED_TYPE_DIRTY_CPU ? 0 : 4));
        // No barrier: the queue's mutex orders it with the entry.
        qthr_atomic32_read_band(&p->dirty_runq_bits, ~(Sint32)bit);
    }

    // No barrier: as in schedule_out_inline, the swap orders what it needs.
    Uint32 a = (Uint32)qthr_atomic32_read(&p->state);
    bool run;
    for (;;) {
        Uint32 running = a & RUNNING_ANY;
        run = (!running || (type == QRTS_SCHED_TYPE_NORMAL && (a & QRTS_PSFLG_EXITING) &&
                            running == QRTS_PSFLG_DIRTY_RUNNING)) &&
              runnable_state(a);
        Uint32 n = a & ~clear;
        if (run) {
            if (type == QRTS_SCHED_TYPE_DIRTY_IO)
                n |= QRTS_PSFLG_DIRTY_RUNNING;
            else if (type == QRTS_SCHED_TYPE_DIRTY_CPU)
                n |= (a & QRTS_PSFLG_DIRTY_ACTIVE_SYS) ? QRTS_PSFLG_DIRTY_RUNNING_SYS : QRTS_PSFLG_DIRTY_RUNNING;
            else
                n |= (a & QRTS_PSFLG_ACTIVE_SYS) ? QRTS_PSFLG_RUNNING_SYS : QRTS_PSFLG_RUNNING;
        }
        // Acquire: pairs with the release of the change that made the
        // process runnable (a sender's, or schedule_out's on the scheduler
        // that ran it last); release: as schedule_out's. No full fence, as
        // in change_process_state.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqrelb(&p->state, (Sint32)n, (Sint32)a);
        if (act == a)
            break;
        a = act;
    }
    if (!run) {
        // The entry goes: a proxy with its reference, or the queue's
        // reference of a process that ended; a dirty queue's entry also
        // held one.
        qrts_runq_unlock(rq);
        if (entry != p) {
            *proxyp = nullptr;
            free_proxy(entry);
        } else if ((a & (QRTS_PSFLG_FREE | QRTS_PSFLG_ACTIVE)) == QRTS_PSFLG_FREE) {
            qrts_proc_dec_refc(p);
        }
        if (type != QRTS_SCHED_TYPE_NORMAL)
            qrts_proc_dec_refc(p);
        qrts_runq_lock(rq);
        return nullptr;
    }
    rq->context_switches++;
    esdp->current_process = p;
    qrts_runq_unlock(rq);
    qrts_msacc_set_state(QRTS_MSACC_STATE_EMULATOR);
    return p;
}

// Whether the scheduler takes p now (main lock held; the status lock too on
// a dirty scheduler).
static bool runs_here(QrtsSchedulerData* esdp, process* p, Uint32 state)
{
    switch (esdp->type) {
    case QRTS_SCHED_TYPE_NORMAL:
        p->sched_data = esdp;
        return !(state & DIRTY_WORK) || (state & QRTS_PSFLG_RUNNING_SYS);
    case QRTS_SCHED_TYPE_DIRTY_CPU:
        return ((state & QRTS_PSFLG_DIRTY_ACTIVE_SYS) ||
                ((state & QRTS_PSFLG_DIRTY_CPU_PROC) && !(state & QRTS_PSFLG_SUSPENDED))) &&
               !(state & (QRTS_PSFLG_SYS_TASKS | QRTS_PSFLG_EXITING));
    default:
        return (state & QRTS_PSFLG_DIRTY_IO_PROC) &&
               !(state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_SUSPENDED | QRTS_PSFLG_SYS_TASKS |
                          QRTS_PSFLG_DIRTY_ACTIVE_SYS));
    }
}

process* qrts_schedule(QrtsSchedulerData* esdp, process* p, int calls)
{
    if (!esdp)
        esdp = p && p->sched_data ? p->sched_data : qrts_get_scheduler_data();
    const bool normal = esdp->type == QRTS_SCHED_TYPE_NORMAL;
    QrtsRunQueue* rq = esdp->run_queue;
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    const int budget = qrts_sched_context_reds();
    process* proxy = nullptr;  // left over in this call: re-used or freed
    bool progressed = false;   // thread progress confirmed since rq was taken
    process* handoff = nullptr;  // schedule_out_inline's; run or queued before rq is let go
    int handoff_prio = 0;
    process* entry;

    if (p) {
        if (p->trace_flags & QRTS_TRACE_FLAG_RUNNING)
            trace_sched(p, am_out);
        if (has_call_time_bp(p))
            qrts_schedule_time_break(p, 1);
        progressed = schedule_out_inline(esdp, rq, p, calls, &proxy, &handoff, &handoff_prio);
    } else {
        qrts_runq_lock(rq);
    }

    for (;;) {
        // rq locked.
        entry = nullptr;
        if (handoff) {
            process* e = handoff;
            handoff = nullptr;
            if (handoff_quiet(esdp, rq, budget)) {
                handoff_account(rq, handoff_prio);
                progressed = false;  // the pass would have used it up
                entry = e;
                goto run_entry;
            }
            qrts_runq_enqueue_proc(rq, handoff_prio, e);
        }
        if (normal) {
            if (esdp->check_time_reds > TIME_READ_REDS)
                qrts_get_monotonic_time(esdp);
            if (esdp->last_monotonic_time >= *esdp->next_tmo_ref) {
                qrts_runq_unlock(rq);
                qrts_bump_timers(esdp->timer_wheel, esdp->last_monotonic_time);
                qrts_runq_lock(rq);
            }
            if (rq->check_balance_reds <= 0)
                check_balance(rq);
            // Acquire: as every read of the paths.
            QrtsMigrationPaths* mps = (QrtsMigrationPaths*)qthr_atomic_read_acqb(&qrts_migration_paths);
            if (mps->mpath[rq->ix].flags & (QRTS_RUNQ_FLG_IMMIGRATE_MAX * 0x1fu)) {
                qrts_runq_unlock(rq);
                immigrate(rq);
            }
        }

        Uint32 flags;
    inner:
        flags = qrts_runq_flags(rq);
        if (normal && (flags & (QRTS_RUNQ_FLG_SUSPENDED | QRTS_RUNQ_FLG_MSB_EXEC))) {
            // A parked scheduler does not execute: EXEC is off meanwhile.
            // No barrier: the mutex orders EXEC with the queue.
            qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLG_EXEC);
            suspend_scheduler(esdp);
            qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_EXEC);  // no barrier: as above
        } else if (!normal &&
                   // Acquire: a suspension's request is seen with its data.
                   ((Uint32)qthr_atomic32_read_acqb(&ssi->flags) & (QRTS_SSI_FLG_SUSPENDED | QRTS_SSI_FLG_MSB_EXEC))) {
            suspend_scheduler(esdp);
        }
        if (normal) {
            bool leader = !progressed && thr_progress_due(esdp);
            progressed = false;
            // No barrier: a flag set meanwhile is seen at the next pass.
            Uint32 aux = (Uint32)qthr_atomic32_read(&ssi->aux_work);
            if (leader || aux) {
                qrts_runq_unlock(rq);
                if (leader)
                    qrts_thr_progress_leader_update(&esdp->thr_progress_data);
                if (aux)
                    handle_aux_work(&esdp->aux_work_data, aux, 0);
                qrts_runq_lock(rq);
                flags = qrts_runq_flags(rq);
            }
        } else if (flags & QRTS_RUNQ_FLG_HALTING) {
            qrts_runq_unlock(rq);
            for (;;)
                sleep(1000);  // for good, in steps of 1000000 ms
        }
        if (!(flags & QRTS_RUNQ_FLGS_WORK)) {
            rq->wakeup_other.count = rq->wakeup_other.reds = 0;
            if (flags & QRTS_RUNQ_FLG_SUSPENDED)
                goto inner;
            if (!normal || (flags & QRTS_RUNQ_FLG_INACTIVE)) {
                qrts_empty_runq(rq);
            } else {
                qrts_empty_runq(rq);
                qrts_runq_unlock(rq);
                if (try_steal_task(rq, &entry)) {
                    qrts_non_empty_runq(rq);
                    if (!entry)
                        continue;  // a port was taken
                    goto run_entry;
                }
                qrts_runq_lock(rq);
                flags = qrts_runq_flags(rq);
                if (flags & QRTS_RUNQ_FLGS_WORK) {
                    qrts_non_empty_runq(rq);
                    continue;
                }
                if (flags & QRTS_RUNQ_FLG_SUSPENDED) {
                    qrts_non_empty_runq(rq);
                    goto inner;
                }
                // The scheduler that runs alone while multi-scheduling is
                // blocked does not sleep while dirty work waits: the inner
                // pass hands the right to run to a dirty queue's owner (any
                // one dirty queue with work is reason enough; waiting for
                // both would leave the work of one queue waiting for good).
                if ((flags & QRTS_RUNQ_FLG_MSB_EXEC) && !(flags & QRTS_RUNQ_FLG_HALTING) &&
                    ((qrts_runq_flags(qrts_dirty_cpu_runq()) | qrts_runq_flags(qrts_dirty_io_runq())) &
                     QRTS_RUNQ_FLGS_WORK)) {
                    qrts_non_empty_runq(rq);
                    goto inner;
                }
            }
            scheduler_wait(esdp, rq);
            // No barrier: the mutex orders EXEC with the queue.
            qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_EXEC);
            qrts_non_empty_runq(rq);
            continue;
        }

        // Polling for I/O without blocking, after enough work everywhere.
        if (normal && qrts_check_io_sched_pollset && ssi->psi &&
            qthr_atomic32_read(&qrts_sched_io_check_reds) > 2 * budget) {  // no barrier: a count
            bool polled = false;
            while (!qrts_port_task_outstanding_io_tasks()) {
                // Acquire: taking the flag takes the poll set, as a lock;
                // pairs with the release that gives it back below. Read
                // first (no barrier: the swap decides): an idle scheduler
                // holds the flag as long as it sleeps in the poll set, and
                // the count stays above the threshold meanwhile, so a
                // swap would be tried, and fail, at every pass.
                if (qthr_atomic32_read(&qrts_sched_io_check_busy) != 0 ||
                    qthr_atomic32_cmpxchg_acqb(&qrts_sched_io_check_busy, 1, 0) != 0)
                    break;
                bool none = !qrts_port_task_outstanding_io_tasks();
                if (none) {
                    qrts_runq_unlock(rq);
                    qrts_check_io(ssi->psi, QRTS_POLL_NO_BLOCK, 0);
                    // The clock is read under the same threshold as at the
                    // top of the pass: processes that use few reductions
                    // bring the loop here every twenty or so schedules, and
                    // the poll did not wait.
                    Sint64 now = esdp->check_time_reds > TIME_READ_REDS ? qrts_get_monotonic_time(esdp)
                                                                         : esdp->last_monotonic_time;
                    if (now >= *esdp->next_tmo_ref)
                        qrts_bump_timers(esdp->timer_wheel, now);
                    qrts_runq_lock(rq);
                }
                qthr_atomic32_set(&qrts_sched_io_check_reds, 0);
                qthr_atomic32_set_relb(&qrts_sched_io_check_busy, 0);  // release: as above
                if (none) {
                    polled = true;
                    break;
                }
            }
            if (polled)
                goto inner;
        }

        if (flags & QRTS_RUNQ_FLG_MISC_OP)
            run_misc_ops(rq);
        if (normal && (flags & QRTS_RUNQ_FLG_CHK_CPU_BIND))
            qrts_sched_check_cpu_bind(esdp);
        // With one online normal scheduler there is no other to wake: its
        // reductions are dropped, as a check would, so that a scheduler
        // brought online later is woken by new work only.
        if (normal && qrts_online_run_queues_hint() == 1)
            rq->wakeup_other.reds = 0;
        else
            qrts_wakeup_other_check(rq, flags);
        flags = qrts_runq_flags(rq);
        if (flags & QRTS_RUNQ_FLG_PORTS) {
            qrts_port_task_execute(rq, &esdp->current_port);
            if (flags & QRTS_RUNQ_FLG_HALTING)
                continue;
        }

    pick:
        entry = pick_entry(rq, qrts_runq_flags(rq));
        if (!entry) {
            qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER);
            continue;
        }
    run_entry:
        p = schedule_in(esdp, rq, entry, &proxy);
        if (!p)
            goto pick;
        // A normal scheduler's decision reads only bits that change under
        // the main lock (the dirty-work bits) or that schedule_in set
        // itself (RUNNING_SYS), so it takes the status lock only for the
        // statistics, which keep the process's last scheduler in its
        // process-specific data. A dirty scheduler's decision also reads
        // SUSPENDED and SYS_TASKS, which change under the status lock.
        const Uint32 status = !normal || qrts_sched_stat_enabled() ? QRTS_PROC_LOCK_STATUS : 0;
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN | status);
        Uint32 state = qrts_proc_read_state(p);
        if (normal && status)
            qrts_sched_stat_count(esdp, p, qrts_psflgs_get_usr_prio(state));
        bool here = runs_here(esdp, p, state);
        if (status)
            qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
        if (!here) {
            progressed = schedule_out(esdp, rq, p, 0, &proxy);
            continue;
        }
        // A handler process may be handling the signals of a process that
        // executed dirty; it runs here only once that is over.
        if (p->priv_queues.sigq_flags & QRTS_SIGQ_HANDLING) {
            qrts_proc_sig_do_wait_dirty_handle_signals__(p);
            state = qrts_proc_read_state(p);
        }

        int left = budget;
        if (normal && (state & QRTS_PSFLG_RUNNING_SYS)) {
            if (state & (QRTS_PSFLG_SIG_Q | QRTS_PSFLG_NMSG_SIG_IN_Q)) {
                int limit = (state & QRTS_PSFLG_ACTIVE) && !(state & DIRTY_WORK) ? 100 : budget;
                int used = limit;
                qrts_proc_sig_handle_incoming(p, &state, &used, limit, 0);
                left -= used;
            }
            if ((state & QRTS_PSFLG_SYS_TASKS) && !(state & QRTS_PSFLG_EXITING) && !(p->flags & F_GC_POSTPONED))
                left -= execute_sys_tasks(p, &state, left);
            bool active = false;
            if (left > 0 && !(state & DIRTY_WORK)) {
                for (;;) {
                    if (!(((state & (QRTS_PSFLG_ACTIVE | QRTS_PSFLG_SUSPENDED)) == QRTS_PSFLG_ACTIVE) ||
                          (state & QRTS_PSFLG_EXITING)))
                        break;
                    Uint32 n = (state & ~QRTS_PSFLG_RUNNING_SYS) | QRTS_PSFLG_RUNNING;
                    // Acquire and release: as in schedule_in.
                    Uint32 act = (Uint32)qthr_atomic32_cmpxchg_acqrelb(&p->state, (Sint32)n, (Sint32)state);
                    if (act == state) {
                        state = n;
                        active = true;
                        break;
                    }
                    state = act;
                }
                if (!active && wants_gc(p) && gc_allowed(p))
                    left -= (int)qrts_garbage_collect_switched_out(p, left);
            }
            if (!active) {
                progressed = schedule_out(esdp, rq, p, budget - left, &proxy);
                continue;
            }
        }
        if (normal && wants_gc(p) && gc_allowed(p) && !(state & QRTS_PSFLG_EXITING)) {
            left -= (int)qrts_garbage_collect_switched_out(p, left);
            if (left <= 0 || (p->flags & (F_DIRTY_MAJOR | F_DIRTY_MINOR))) {
                progressed = schedule_out(esdp, rq, p, budget - (left > 0 ? left : 0), &proxy);
                continue;
            }
        }

        if (proxy)
            free_proxy(proxy);
        p->reds_left = left > 0 ? left : 0;
        if (left < budget) {
            Sint32 used = budget - left - (Sint32)esdp->virtual_reds;
            esdp->virtual_reds = 0;
            p->reductions += (Uint)used;
            qrts_runq_lock(rq);
            rq->reductions += (Uint64)used;
            rq->wakeup_other.reds += used;
            rq->prio_info[qrts_psflgs_get_usr_prio(state)].reds += left;
            rq->check_balance_reds -= left;
            qrts_runq_unlock(rq);
            esdp->check_time_reds += (Uint32)used;
        }
        // A receive whose timer fired continues in its after clause, at the
        // address its wait left in the first argument word. Only a timer
        // that was started (F_TIMER_SET) can have fired.
        if (!(state & QRTS_PSFLG_EXITING) && (p->flags & F_TIMER_SET) && qrts_proc_timer_take_timeout(p))
            p->pc = (QrtsCodePtr)p->default_arg_regs[0];
        if (p->trace_flags & QRTS_TRACE_FLAG_RUNNING)
            trace_sched(p, am_in);
        if (has_call_time_bp(p))
            qrts_schedule_time_break(p, 0);
        return p;
    }
}
