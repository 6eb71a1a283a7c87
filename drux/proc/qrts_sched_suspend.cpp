// Schedulers online and multi-scheduling blocks (drux/proc/qrts_sched_suspend.h).
#include "drux/proc/qrts_sched_suspend.h"

#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/trace/qrts_crash_dump.h"
#include "sys/posix/qrts_exit.h"

#define CHNG_NMSB 1u       // a normal block or unblock is under way
#define CHNG_MSB 2u        // a full block or unblock is under way
#define CHNG_ONLN 4u       // a change of normal schedulers online is under way
#define CHNG_DCPU_ONLN 8u  // a change of dirty CPU schedulers online is under way

// One count per scheduler type, indexed by QRTS_SCHED_TYPE_*.
struct QrtsSchedTypeCounters {
    Uint32 n[QRTS_SCHED_TYPES];
};

struct QrtsMultiSchedulingBlock {
    Uint32 ongoing;
    // One element per successful block call (a process may hold several).
    QrtsProcList* blckrs;
    // Processes waiting for the block to be completed; they become
    // blockers when it is.
    QrtsProcList* chngq;
};

// The one record. Everything is read and written under mtx, except that
// changing is also read without it by parked schedulers, and
// last_msb_dirty_type, which only the scheduler holding MSB_EXEC touches
// (exactly one at a time; the hand-over of the flag orders the accesses).
struct QrtsSchedulerSuspend {
    qthr_mutex mtx;
    QrtsSchedTypeCounters online;       // the numbers requested online
    QrtsSchedTypeCounters curr_online;  // the numbers counting themselves online
    QrtsSchedTypeCounters active;       // the numbers not parked here
    qthr_atomic32 changing;             // CHNG_*
    QrtsProcList* chngq;                // processes waiting for their turn to change the online count
    // The pid waiting for the online change under way; am_false for none;
    // am_true once the turn went to the head of chngq; am_init after a
    // start-up with fewer schedulers online than exist.
    Term changer;
    QrtsMultiSchedulingBlock nmsb;
    QrtsMultiSchedulingBlock msb;
    int last_msb_dirty_type;
};

static QrtsSchedulerSuspend schdlr_sspnd;

// ---------------------------------------------------------------------------
// Sleep records and run queues

static QrtsSchedulerSleepInfo* normal_ssi(int no) { return &qrts_aux_work_sleep_info[no]; }
static QrtsSchedulerSleepInfo* dcpu_ssi(int no) { return &qrts_dirty_cpu_sleep_info[no - 1]; }
static QrtsSchedulerSleepInfo* dio_ssi(int no) { return &qrts_dirty_io_sleep_info[no - 1]; }

static Uint32 read_changing(void)
{
    // Acquire: a parked scheduler that sees a change sees what its
    // requester prepared for it.
    return (Uint32)qthr_atomic32_read_acqb(&schdlr_sspnd.changing);
}

static void set_changing(Uint32 bits)
{
    // Release: the counts and lists behind the flag are written first.
    qthr_atomic32_read_bor_relb(&schdlr_sspnd.changing, (Sint32)bits);
}

static void clear_changing(Uint32 bits)
{
    // Release: as set_changing.
    qthr_atomic32_read_band_relb(&schdlr_sspnd.changing, ~(Sint32)bits);
}

static Uint32 ssi_set(QrtsSchedulerSleepInfo* ssi, Uint32 clear, Uint32 set)
{
    Uint32 old = (Uint32)qthr_atomic32_read(&ssi->flags);  // no barrier: the exchange below has one
    for (;;) {
        // Full barrier: the change is seen with the state behind it, and
        // before the poke that follows.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)((old & ~clear) | set), (Sint32)old);
        if (act == old)
            return old;
        old = act;
    }
}

static void suspend_ssi(QrtsSchedulerSleepInfo* ssi)
{
    ssi_set(ssi, 0, QRTS_SSI_FLG_SUSPENDED);
    qrts_sched_poke(ssi);
}

// Lets the scheduler go on: clears every flag when SUSPENDED or MSB_EXEC
// is set and wakes it.
static void resume_ssi(QrtsSchedulerSleepInfo* ssi)
{
    Uint32 old = (Uint32)qthr_atomic32_read_acqb(&ssi->flags);  // acquire: pairs with the sleeper's barrier
    for (;;) {
        if (!(old & (QRTS_SSI_FLG_SUSPENDED | QRTS_SSI_FLG_MSB_EXEC)))
            return;
        // Full barrier: as ssi_set.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, 0, (Sint32)old);
        if (act == old)
            break;
        old = act;
    }
    qrts_sched_finish_poke(ssi, old);
}

static void suspend_run_queue(QrtsRunQueue* rq)
{
    QrtsSchedulerSleepInfo* ssi = normal_ssi(rq->ix + 1);
    ssi_set(ssi, 0, QRTS_SSI_FLG_SUSPENDED);
    // Full barrier: the sleep flag is set before the queue's, which the
    // scheduling loop reads first.
    qthr_atomic32_read_bor_mb(&rq->flags, (Sint32)QRTS_RUNQ_FLG_SUSPENDED);
    qrts_sched_poke(ssi);
}

static void suspend_run_queues_from(int ix)
{
    for (int i = ix; i < qrts_no_run_queues; i++)
        suspend_run_queue(&qrts_aligned_run_queues[i]);
}

static void resume_run_queue(QrtsRunQueue* rq)
{
    const Uint32 ooo = QRTS_RUNQ_FLG_OUT_OF_WORK | QRTS_RUNQ_FLG_HALFTIME_OUT_OF_WORK;
    qrts_runq_lock(rq);
    Uint32 old = (Uint32)qthr_atomic32_read(&rq->flags);  // no barrier: the exchange below has one
    for (;;) {
        Uint32 want = (old & ~(QRTS_RUNQ_FLG_MSB_EXEC | QRTS_RUNQ_FLG_SUSPENDED)) | ooo;
        // Full barrier: the queue is released before its scheduler is woken.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&rq->flags, (Sint32)want, (Sint32)old);
        if (act == old)
            break;
        old = act;
    }
    if (old & (QRTS_RUNQ_FLG_SUSPENDED | QRTS_RUNQ_FLG_MSB_EXEC)) {
        // A fresh balance period: what it measured while suspended is void.
        rq->check_balance_reds = 4000000;
        for (QrtsRunPrioInfo& info : rq->prio_info) {
            info.max_len = qthr_atomic32_read(&info.len);  // no barrier: under the mutex
            info.reds = 0;
        }
        rq->ports.info.max_len = qthr_atomic32_read(&rq->ports.info.len);  // no barrier: under the mutex
        rq->ports.info.reds = 0;
        rq->max_len = rq->len;
    }
    qrts_runq_unlock(rq);
    resume_ssi(normal_ssi(rq->ix + 1));
}

// ---------------------------------------------------------------------------
// Start-up

void qrts_init_scheduler_suspend(int no_schedulers_online, int no_dirty_cpu_schedulers_online)
{
    const qthr_mutex_opt opt = {QTHR_LOCK_RANK_SCHDLR_SSPND, 0};
    int res = qthr_mutex_init_opt(&schdlr_sspnd.mtx, &opt);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    const Uint32 all[QRTS_SCHED_TYPES] = {(Uint32)qrts_no_schedulers, (Uint32)qrts_no_dirty_cpu_schedulers,
                                          (Uint32)qrts_no_dirty_io_schedulers};
    for (int t = 0; t < QRTS_SCHED_TYPES; t++)
        schdlr_sspnd.curr_online.n[t] = schdlr_sspnd.active.n[t] = schdlr_sspnd.online.n[t] = all[t];
    schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL] = (Uint32)no_schedulers_online;
    schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU] = (Uint32)no_dirty_cpu_schedulers_online;
    schdlr_sspnd.chngq = nullptr;
    schdlr_sspnd.changer = am_false;
    schdlr_sspnd.nmsb = {};
    schdlr_sspnd.msb = {};
    schdlr_sspnd.last_msb_dirty_type = QRTS_SCHED_TYPE_DIRTY_IO;
    Uint32 changing = 0;
    // No barriers: start-up runs before every scheduler thread.
    if (no_schedulers_online < qrts_no_schedulers) {
        changing |= CHNG_ONLN;
        schdlr_sspnd.changer = am_init;
        // (Balancing published the paths for the count online.)
        suspend_run_queues_from(no_schedulers_online);
    }
    if (no_dirty_cpu_schedulers_online < qrts_no_dirty_cpu_schedulers) {
        changing |= CHNG_DCPU_ONLN;
        for (int i = no_dirty_cpu_schedulers_online + 1; i <= qrts_no_dirty_cpu_schedulers; i++)
            ssi_set(dcpu_ssi(i), 0, QRTS_SSI_FLG_SUSPENDED);
    }
    qthr_atomic32_init(&schdlr_sspnd.changing, (Sint32)changing);
}

// ---------------------------------------------------------------------------
// Schedulers online

// Changes the number of dirty CPU schedulers online from `from` to `to`
// (mutex held; online count and CHNG_DCPU_ONLN already set).
static void change_dirty_cpu_online(int from, int to)
{
    const bool blocked = schdlr_sspnd.msb.ongoing != 0;
    if (to > from) {
        for (int i = from + 1; i <= to; i++) {
            if (blocked)
                qrts_sched_poke_if_sleeping(dcpu_ssi(i));
            else
                resume_ssi(dcpu_ssi(i));
        }
    } else {
        for (int i = to + 1; i <= from; i++) {
            if (blocked)
                qrts_sched_poke_if_sleeping(dcpu_ssi(i));
            else
                suspend_ssi(dcpu_ssi(i));
        }
        if (!blocked)
            qrts_sched_poke(dcpu_ssi(1));
    }
}

static void set_dirty_cpu_online(int to)
{
    int from = (int)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU];
    schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU] = (Uint32)to;
    set_changing(CHNG_DCPU_ONLN);
    change_dirty_cpu_online(from, to);
}

// The dirty CPU schedulers online that go with new_no normal ones: the
// present share kept, at least 1.
static int dirty_cpu_online_for(Sint new_no)
{
    Sint O = schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL];
    Sint D = schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU];
    Sint P = ((Sint)qrts_no_dirty_cpu_schedulers * 100) / qrts_no_schedulers;
    Sint t = ((P * new_no) / O) * D;
    return -99 <= t && t <= 99 ? 1 : (int)(t / 100);
}

// Releases p's locks for a change that takes run-queue mutexes; returns
// what to take again.
static Uint32 release_plocks(process* p, Uint32 plocks)
{
    if (plocks)
        qrts_proc_unlock(p, plocks);
    return plocks;
}

static void change_normal_online(process* p, Uint32 plocks, Uint32* relocks, int from, int to)
{
    const bool blocked = schdlr_sspnd.msb.ongoing || schdlr_sspnd.nmsb.ongoing;
    if (blocked) {
        // The schedulers take their new state when the block ends; they
        // only count themselves now.
        int lo = from < to ? from : to;
        int hi = from < to ? to : from;
        for (int i = lo + 1; i <= hi; i++)
            qrts_sched_poke_if_sleeping(normal_ssi(i));
        return;
    }
    *relocks = release_plocks(p, plocks);
    publish_online_migration_paths(to);
    if (to > from) {
        for (int ix = from; ix < to; ix++)
            resume_run_queue(&qrts_aligned_run_queues[ix]);
        suspend_run_queues_from(to);
    } else {
        suspend_run_queues_from(to);
        for (int ix = to; ix < from; ix++)
            qrts_sched_poke(normal_ssi(ix + 1));
    }
}

QrtsSchedSuspendResult qrts_set_schedulers_online(process* p, Uint32 plocks, Sint new_no, Sint* old_no,
                                                  int dirty_only)
{
    if (new_no < 1 || new_no > qrts_no_schedulers || (dirty_only && new_no > qrts_no_dirty_cpu_schedulers))
        return QRTS_SCHDLR_SSPND_EINVAL;

    if (dirty_only) {
        QrtsSchedSuspendResult res = QRTS_SCHDLR_SSPND_DONE;
        qthr_mutex_lock(&schdlr_sspnd.mtx);
        *old_no = schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU];
        if (new_no > (Sint)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL])
            res = QRTS_SCHDLR_SSPND_EINVAL;
        else if (new_no != *old_no)
            set_dirty_cpu_online((int)new_no);
        qthr_mutex_unlock(&schdlr_sspnd.mtx);
        return res;
    }

    qrts_suspend(p, plocks, nullptr);
    qthr_mutex_lock(&schdlr_sspnd.mtx);
    QrtsSchedSuspendResult res;
    Uint32 relocks = 0;
    QrtsProcList* head = qrts_proclist_peek_first(schdlr_sspnd.chngq);
    if ((read_changing() & CHNG_ONLN) || (head && !qrts_proclist_same(head, p))) {
        p->flags |= F_SCHED_ONLINE_WAIT;
        qrts_proclist_store_last(&schdlr_sspnd.chngq, qrts_proclist_create(p));
        qthr_mutex_unlock(&schdlr_sspnd.mtx);
        return QRTS_SCHDLR_SSPND_YIELD_RESTART;
    }
    if (head) {
        p->flags &= ~(Uint32)F_SCHED_ONLINE_WAIT;
        schdlr_sspnd.changer = am_false;
        qrts_proclist_delete(&schdlr_sspnd.chngq, head);
        qrts_proclist_destroy(head);
    }

    const int O = (int)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL];
    const int D = (int)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU];
    const int dirty = dirty_cpu_online_for(new_no);
    *old_no = O;
    if (new_no == O) {
        if (dirty != D)
            set_dirty_cpu_online(dirty);
        res = QRTS_SCHDLR_SSPND_DONE;
    } else {
        schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL] = (Uint32)new_no;
        if (dirty == D) {
            set_changing(CHNG_ONLN);
        } else {
            schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU] = (Uint32)dirty;
            set_changing(CHNG_ONLN | CHNG_DCPU_ONLN);
            change_dirty_cpu_online(D, dirty);
        }
        change_normal_online(p, plocks, &relocks, O, (int)new_no);
        schdlr_sspnd.changer = p->id;
        res = QRTS_SCHDLR_SSPND_YIELD_DONE;
    }

    Term next = NIL;
    if (res != QRTS_SCHDLR_SSPND_YIELD_DONE && schdlr_sspnd.chngq) {
        schdlr_sspnd.changer = am_true;
        next = qrts_proclist_pid(qrts_proclist_peek_first(schdlr_sspnd.chngq));
    }
    qthr_mutex_unlock(&schdlr_sspnd.mtx);
    if (relocks)
        qrts_proc_lock(p, relocks);
    if (res == QRTS_SCHDLR_SSPND_DONE)
        qrts_resume(p, plocks);
    if (next != NIL)
        resume_suspended_process(0, next);
    return res;
}

void qrts_schedulers_online_wait_cancel(process* p)
{
    Term next = NIL;
    qthr_mutex_lock(&schdlr_sspnd.mtx);
    QrtsProcList* first = qrts_proclist_peek_first(schdlr_sspnd.chngq);
    for (QrtsProcList* plp = first; plp;) {
        QrtsProcList* after = plp->next == first ? nullptr : plp->next;
        if (qrts_proclist_same(plp, p)) {
            bool was_head = plp == first;
            qrts_proclist_delete(&schdlr_sspnd.chngq, plp);
            qrts_proclist_destroy(plp);
            if (was_head && schdlr_sspnd.changer == am_true) {
                // It had the turn: the turn passes on, or ends.
                if (schdlr_sspnd.chngq)
                    next = qrts_proclist_pid(qrts_proclist_peek_first(schdlr_sspnd.chngq));
                else
                    schdlr_sspnd.changer = am_false;
            }
            break;
        }
        plp = after;
    }
    qthr_mutex_unlock(&schdlr_sspnd.mtx);
    if (next != NIL)
        resume_suspended_process(0, next);
}

// ---------------------------------------------------------------------------
// Multi-scheduling blocks

// Drops p's entries from *list: the first, or with all every one.
static void remove_entries(QrtsProcList** list, process* p, bool all)
{
    QrtsProcList* first = *list;
    if (!first)
        return;
    QrtsProcList* plp = first;
    do {
        QrtsProcList* next = plp->next;
        bool last = next == first;
        if (qrts_proclist_same(plp, p)) {
            qrts_proclist_delete(list, plp);
            qrts_proclist_destroy(plp);
            if (!all)
                return;
            if (!*list)
                return;
            if (plp == first)
                first = *list;
        }
        if (last)
            return;
        plp = next;
    } while (true);
}

int qrts_block_multi_scheduling(process* p, Uint32 plocks, int on, int normal, int all)
{
    QrtsMultiSchedulingBlock* blk = normal ? &schdlr_sspnd.nmsb : &schdlr_sspnd.msb;
    const Uint32 flag = normal ? F_HOLDS_NMSCHED_BLOCK : F_HOLDS_MSCHED_BLOCK;
    const Uint32 chng = normal ? CHNG_NMSB : CHNG_MSB;
    Uint32 relocks = 0;
    int res;

    if (on) {
        qrts_suspend(p, plocks, nullptr);
        qthr_mutex_lock(&schdlr_sspnd.mtx);
        if (blk->chngq) {
            p->flags |= flag;
            qrts_proclist_store_last(&blk->chngq, qrts_proclist_create(p));
            res = schdlr_sspnd.msb.ongoing ? QRTS_SCHDLR_SSPND_YIELD_DONE_MSCHED_BLOCKED
                                           : QRTS_SCHDLR_SSPND_YIELD_DONE_NMSCHED_BLOCKED;
        } else if (blk->blckrs || (normal && qrts_no_schedulers == 1)) {
            blk->ongoing = 1;
            qrts_proclist_store_last(&blk->blckrs, qrts_proclist_create(p));
            p->flags |= flag;
            qthr_mutex_unlock(&schdlr_sspnd.mtx);
            qrts_resume(p, plocks);
            return schdlr_sspnd.msb.ongoing ? QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED
                                            : QRTS_SCHDLR_SSPND_DONE_NMSCHED_BLOCKED;
        } else {
            p->flags |= flag;
            relocks = release_plocks(p, plocks);
            blk->ongoing = 1;
            set_changing(chng);
            publish_online_migration_paths(1);
            suspend_run_queues_from(1);
            int online = (int)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL];
            for (int ix = 1; ix < online; ix++)
                qrts_sched_poke(normal_ssi(ix + 1));
            if (!normal) {
                for (int i = 1; i <= qrts_no_dirty_cpu_schedulers; i++)
                    suspend_ssi(dcpu_ssi(i));
                for (int i = 1; i <= qrts_no_dirty_io_schedulers; i++)
                    suspend_ssi(dio_ssi(i));
            }
            qrts_proclist_store_last(&blk->chngq, qrts_proclist_create(p));
            res = schdlr_sspnd.msb.ongoing ? QRTS_SCHDLR_SSPND_YIELD_DONE_MSCHED_BLOCKED
                                           : QRTS_SCHDLR_SSPND_YIELD_DONE_NMSCHED_BLOCKED;
        }
    } else {
        qthr_mutex_lock(&schdlr_sspnd.mtx);
        if (blk->ongoing) {
            if (p->flags & flag) {
                remove_entries(&blk->blckrs, p, all != 0);
                if (all)
                    remove_entries(&blk->chngq, p, true);
            }
            if (!blk->blckrs && !blk->chngq) {
                set_changing(chng);
                p->flags &= ~flag;
                blk->ongoing = 0;
                int online = (int)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_NORMAL];
                if (!schdlr_sspnd.msb.ongoing && !schdlr_sspnd.nmsb.ongoing) {
                    relocks = release_plocks(p, plocks);
                    publish_online_migration_paths(online);
                    for (int ix = 1; ix < online; ix++)
                        resume_run_queue(&qrts_aligned_run_queues[ix]);
                    suspend_run_queues_from(online);
                }
                if (!schdlr_sspnd.msb.ongoing) {
                    if (!relocks)
                        relocks = release_plocks(p, plocks);
                    resume_run_queue(&qrts_aligned_run_queues[0]);
                    for (int i = 1; i <= (int)schdlr_sspnd.online.n[QRTS_SCHED_TYPE_DIRTY_CPU]; i++)
                        resume_ssi(dcpu_ssi(i));
                    for (int i = 1; i <= qrts_no_dirty_io_schedulers; i++)
                        resume_ssi(dio_ssi(i));
                }
            }
        }
        res = schdlr_sspnd.msb.ongoing    ? QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED
              : schdlr_sspnd.nmsb.ongoing ? QRTS_SCHDLR_SSPND_DONE_NMSCHED_BLOCKED
                                          : QRTS_SCHDLR_SSPND_DONE;
    }
    qthr_mutex_unlock(&schdlr_sspnd.mtx);
    if (relocks)
        qrts_proc_lock(p, relocks);
    return res;
}

int qrts_is_multi_scheduling_blocked(void)
{
    qthr_mutex_lock(&schdlr_sspnd.mtx);
    int res = schdlr_sspnd.msb.blckrs ? 1 : schdlr_sspnd.nmsb.blckrs ? -1 : 0;
    qthr_mutex_unlock(&schdlr_sspnd.mtx);
    return res;
}

Term qrts_multi_scheduling_blockers(process* p, int normal)
{
    QrtsMultiSchedulingBlock* blk = normal ? &schdlr_sspnd.nmsb : &schdlr_sspnd.msb;
    Term res = NIL;
    qthr_mutex_lock(&schdlr_sspnd.mtx);
    if (QrtsProcList* first = blk->blckrs) {
        Uint max = 0;
        QrtsProcList* plp = first;
        do {
            max++;
            plp = plp->next;
        } while (plp != first);
        Term* hp = qrts_halloc(p, 2 * max, 0);
        Term* hp_end = hp + 2 * max;
        plp = first;
        do {
            Term pid = qrts_proclist_pid(plp);
            bool seen = false;
            for (Term l = res; l != NIL && !seen; l = CDR(list_val(l)))
                seen = CAR(list_val(l)) == pid;
            if (!seen) {
                res = CONS(hp, pid, res);
                hp += 2;
            }
            plp = plp->next;
        } while (plp != first);
        qrts_hrelease(p, hp_end, hp);
    }
    qthr_mutex_unlock(&schdlr_sspnd.mtx);
    return res;
}

void qrts_schedulers_state(Uint* total, Uint* online, Uint* active, Uint* dirty_cpu, Uint* dirty_cpu_online,
                           Uint* dirty_cpu_active, Uint* dirty_io, Uint* dirty_io_active)
{
    // A crash dump reads the counts as they stand: the mutex may be held
    // by a thread that is stopped.
    bool lock = !qrts_is_crash_dumping();
    if (lock)
        qthr_mutex_lock(&schdlr_sspnd.mtx);
    const QrtsSchedulerSuspend& s = schdlr_sspnd;
    struct {
        Uint* to;
        Uint value;
    } const out[] = {
        {total, (Uint)qrts_no_schedulers},
        {online, s.curr_online.n[QRTS_SCHED_TYPE_NORMAL]},
        {active, s.active.n[QRTS_SCHED_TYPE_NORMAL]},
        {dirty_cpu, (Uint)qrts_no_dirty_cpu_schedulers},
        {dirty_cpu_online, s.curr_online.n[QRTS_SCHED_TYPE_DIRTY_CPU]},
        {dirty_cpu_active, s.active.n[QRTS_SCHED_TYPE_DIRTY_CPU]},
        {dirty_io, (Uint)qrts_no_dirty_io_schedulers},
        {dirty_io_active, s.active.n[QRTS_SCHED_TYPE_DIRTY_IO]},
    };
    for (const auto& o : out)
        if (o.to)
            *o.to = o.value;
    if (lock)
        qthr_mutex_unlock(&schdlr_sspnd.mtx);
}

// ---------------------------------------------------------------------------
// The scheduler side

// How urgent a queue's work is: the bit of its most urgent level (max 1,
// high 2, normal 4, low 8; ports count as high, low work and misc
// operations as normal), 16 when it has none.
static Uint32 runq_urgency(QrtsRunQueue* rq)
{
    Uint32 f = qrts_runq_flags(rq);
    Uint32 mask = f & (QRTS_RUNQ_FLG_NONEMPTY_MAX | QRTS_RUNQ_FLG_NONEMPTY_HIGH | QRTS_RUNQ_FLG_NONEMPTY_NORMAL |
                       QRTS_RUNQ_FLG_NONEMPTY_LOW);
    if (f & QRTS_RUNQ_FLG_PORTS)
        mask |= 2;
    if (f & (QRTS_RUNQ_FLG_NONEMPTY_LOW | QRTS_RUNQ_FLG_MISC_OP))
        mask |= 4;
    return mask ? mask & (0 - mask) : 16;
}

// Passes MSB_EXEC on to the owner of the queue with the most urgent work;
// false when this scheduler keeps it and goes on running.
static bool msb_exec_handover(QrtsSchedulerData* esdp)
{
    QrtsRunQueue* rq0 = &qrts_aligned_run_queues[0];
    Uint32 un = runq_urgency(rq0);
    Uint32 uc = runq_urgency(qrts_dirty_cpu_runq());
    Uint32 ud = runq_urgency(qrts_dirty_io_runq());
    if (qrts_runq_flags(rq0) & QRTS_RUNQ_FLG_HALTING) {
        un = 2;
        uc = ud = 16;
    }
    QrtsRunQueue* target;
    if (esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        if (uc == 16 && ud == 16)
            return false;
        int type;
        if (uc < un)
            type = ud < uc ? QRTS_SCHED_TYPE_DIRTY_IO : QRTS_SCHED_TYPE_DIRTY_CPU;
        else if (ud < un)
            type = QRTS_SCHED_TYPE_DIRTY_IO;
        else if (uc == un)
            type = QRTS_SCHED_TYPE_DIRTY_CPU;
        else if (ud == un)
            type = QRTS_SCHED_TYPE_DIRTY_IO;
        else
            return false;
        if (ud == uc)
            type = schdlr_sspnd.last_msb_dirty_type == QRTS_SCHED_TYPE_DIRTY_IO ? QRTS_SCHED_TYPE_DIRTY_CPU
                                                                               : QRTS_SCHED_TYPE_DIRTY_IO;
        schdlr_sspnd.last_msb_dirty_type = type;
        target = type == QRTS_SCHED_TYPE_DIRTY_CPU ? qrts_dirty_cpu_runq() : qrts_dirty_io_runq();
    } else {
        target = rq0;
        if (un == 16 && !(uc == 16 && ud == 16))
            qthr_atomic32_read_bor_mb(&rq0->flags, (Sint32)QRTS_RUNQ_FLG_MISC_OP);  // full barrier: before the poke
    }
    ssi_set(esdp->ssi, QRTS_SSI_FLG_MSB_EXEC, QRTS_SSI_FLG_SUSPENDED);
    QrtsSchedulerSleepInfo* to = target->scheduler->ssi;
    ssi_set(to, QRTS_SSI_FLG_SUSPENDED, QRTS_SSI_FLG_MSB_EXEC);
    qrts_sched_poke(to);
    return true;
}

// Sets SLEEPING|WAITING again while SUSPENDED is set; false once it is gone.
static bool park_again(QrtsSchedulerSleepInfo* ssi)
{
    const Uint32 parked = QRTS_SSI_FLG_SUSPENDED | QRTS_SSI_FLG_WAITING | QRTS_SSI_FLG_SLEEPING;
    Uint32 old = (Uint32)qthr_atomic32_read_acqb(&ssi->flags);  // acquire: as every look at the sleep flags
    for (;;) {
        if (!(old & QRTS_SSI_FLG_SUSPENDED))
            return false;
        // Full barrier: set before the scheduler looks for its work again.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)parked, (Sint32)old);
        if (act == old)
            return true;
        old = act;
    }
}

static void set_activity(QrtsSchedulerData* esdp, bool* active, bool on)
{
    if (*active == on)
        return;
    qrts_thr_progress_active(&esdp->thr_progress_data, on);
    record_sched_activity(esdp, on);
    *active = on;
}

// A parked normal scheduler: serves its aux work and timers, gives away
// work that reaches its queue, and sleeps between. Returns when a change
// is under way or the scheduler is no longer suspended.
static void park_normal(QrtsSchedulerData* esdp, QrtsRunQueue* rq, QrtsRunPrioQueue* bound, bool* active)
{
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    QrtsThrPrgrData* tpd = &esdp->thr_progress_data;
    while (!read_changing()) {
        // No barrier: the exchange of park_again had one.
        Uint32 aux = (Uint32)qthr_atomic32_read(&ssi->aux_work);
        bool work = esdp->no != 1 && (qrts_runq_flags(rq) & QRTS_RUNQ_FLGS_WORK);
        if (work || aux) {
            set_activity(esdp, active, true);
            if (aux) {
                aux = handle_aux_work(&esdp->aux_work_data, aux, 1);
                if (aux && qrts_thr_progress_update(tpd))
                    qrts_thr_progress_leader_update(tpd);
            }
            if (work) {
                qrts_runq_lock(rq);
                evacuate_run_queue(rq, bound);
                qrts_runq_unlock(rq);
            }
        }
        Sint64 now;
        if (aux) {
            now = qrts_get_monotonic_time(esdp);
        } else {
            Sint64 timeout = qrts_check_next_timeout_time(esdp->timer_wheel);
            now = qrts_get_monotonic_time(esdp);
            if (now < timeout) {
                set_activity(esdp, active, false);
                qrts_thr_progress_prepare_wait(tpd);
                wait_while_suspended(esdp, timeout);
                qrts_thr_progress_finalize_wait(tpd);
                now = qrts_get_monotonic_time(esdp);
            }
        }
        if (now >= *esdp->next_tmo_ref) {
            set_activity(esdp, active, true);
            qrts_bump_timers(esdp->timer_wheel, now);
        }
        if (!park_again(ssi))
            return;
    }
}

static void park_dirty(QrtsSchedulerData* esdp)
{
    while (!read_changing()) {
        wait_while_suspended(esdp, QRTS_POLL_NO_TIMEOUT);
        if (!park_again(esdp->ssi))
            return;
    }
}

// Moves the block's waiting processes to its blockers; they are resumed
// once the mutex is released.
static void complete_block(QrtsMultiSchedulingBlock* blk, Uint32 chng, QrtsSuspendedWaiters* resume)
{
    clear_changing(chng);
    while (QrtsProcList* plp = qrts_proclist_peek_first(blk->chngq)) {
        qrts_proclist_delete(&blk->chngq, plp);
        qrts_proclist_store_last(&resume->list, qrts_proclist_copy(plp));
        qrts_proclist_store_last(&blk->blckrs, plp);
    }
}

void suspend_scheduler(QrtsSchedulerData* esdp)
{
    const int type = esdp->type;
    Uint32 no, online_flag;
    switch (type) {
    case QRTS_SCHED_TYPE_NORMAL:
        no = (Uint32)esdp->no;
        online_flag = CHNG_ONLN;
        break;
    case QRTS_SCHED_TYPE_DIRTY_CPU:
        no = (Uint32)esdp->dirty_no;
        online_flag = CHNG_DCPU_ONLN;
        break;
    case QRTS_SCHED_TYPE_DIRTY_IO:
        no = (Uint32)esdp->dirty_no;
        online_flag = 0;
        break;
    default:
        QRTS_INTERNAL_ERROR("%s", "Invalid scheduler type");
    }
    const bool normal = type == QRTS_SCHED_TYPE_NORMAL;
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    QrtsRunQueue* rq = esdp->run_queue;
    QrtsRunPrioQueue bound = {nullptr, nullptr};
    QrtsSuspendedWaiters resume = {{NIL, NIL}, nullptr};
    bool active = true;

    // Acquire: as every look at the sleep flags.
    if (((Uint32)qthr_atomic32_read_acqb(&ssi->flags) & QRTS_SSI_FLG_MSB_EXEC) && !msb_exec_handover(esdp))
        return;

    if (normal) {
        if (no != 1)
            evacuate_run_queue(rq, &bound);
        qrts_runq_unlock(rq);
    } else {
        qrts_runq_unlock(rq);
        record_dirty_working(esdp, 0);
    }

    qthr_mutex_lock(&schdlr_sspnd.mtx);
    const Uint32 parked = QRTS_SSI_FLG_SUSPENDED | QRTS_SSI_FLG_WAITING | QRTS_SSI_FLG_SLEEPING;
    Uint32 old = (Uint32)qthr_atomic32_read_acqb(&ssi->flags);  // acquire: as above
    while (old & QRTS_SSI_FLG_SUSPENDED) {
        // Full barrier: parked before the counts are looked at.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)parked, (Sint32)old);
        if (act == old)
            break;
        old = act;
    }
    if (old & QRTS_SSI_FLG_SUSPENDED) {
        if (normal)
            qrts_sched_check_cpu_bind_prep_suspend(esdp);
        schdlr_sspnd.active.n[type]--;
        bool counted_online = true;
        for (;;) {
            Uint32 changing = read_changing();
            if ((changing & CHNG_NMSB) && schdlr_sspnd.nmsb.ongoing &&
                schdlr_sspnd.active.n[QRTS_SCHED_TYPE_NORMAL] == 1)
                complete_block(&schdlr_sspnd.nmsb, CHNG_NMSB, &resume);
            if ((changing & CHNG_MSB) && schdlr_sspnd.msb.ongoing &&
                schdlr_sspnd.active.n[QRTS_SCHED_TYPE_NORMAL] == 1 &&
                schdlr_sspnd.active.n[QRTS_SCHED_TYPE_DIRTY_CPU] == 0 &&
                schdlr_sspnd.active.n[QRTS_SCHED_TYPE_DIRTY_IO] == 0) {
                // Full barrier: scheduler 1 sees its queue's flag with its sleep flag.
                qthr_atomic32_read_bor_mb(&qrts_aligned_run_queues[0].flags, (Sint32)QRTS_RUNQ_FLG_MSB_EXEC);
                ssi_set(normal_ssi(1), 0, QRTS_SSI_FLG_MSB_EXEC);
                complete_block(&schdlr_sspnd.msb, CHNG_MSB, &resume);
            }
            if (online_flag && (changing & online_flag)) {
                Uint32 target = schdlr_sspnd.online.n[type];
                Uint32* curr = &schdlr_sspnd.curr_online.n[type];
                if (counted_online && no > target) {
                    (*curr)--;
                    counted_online = false;
                } else if (!counted_online && no <= target) {
                    (*curr)++;
                    counted_online = true;
                }
                if (*curr == target) {
                    clear_changing(online_flag);
                    if (normal) {
                        if (is_internal_pid(schdlr_sspnd.changer))
                            resume.pid[0] = schdlr_sspnd.changer;
                        if (schdlr_sspnd.chngq) {
                            schdlr_sspnd.changer = am_true;
                            resume.pid[1] = qrts_proclist_pid(qrts_proclist_peek_first(schdlr_sspnd.chngq));
                        } else {
                            schdlr_sspnd.changer = am_false;
                        }
                    }
                }
            }
            // Acquire: as above.
            if (counted_online && !((Uint32)qthr_atomic32_read_acqb(&ssi->flags) & QRTS_SSI_FLG_SUSPENDED))
                break;
            qthr_mutex_unlock(&schdlr_sspnd.mtx);
            resume_suspended_process_list(0, &resume);
            if (normal)
                park_normal(esdp, rq, &bound, &active);
            else
                park_dirty(esdp);
            qthr_mutex_lock(&schdlr_sspnd.mtx);
        }
        schdlr_sspnd.active.n[type]++;
        Uint32 changing = read_changing();
        const QrtsSchedulerSuspend& s = schdlr_sspnd;
        if ((changing & CHNG_MSB) && !s.msb.ongoing && s.online.n[0] == s.active.n[0] &&
            s.online.n[1] == s.active.n[1] && s.online.n[2] == s.active.n[2])
            clear_changing(CHNG_MSB);
        if ((changing & CHNG_NMSB) && !s.nmsb.ongoing &&
            s.online.n[QRTS_SCHED_TYPE_NORMAL] == s.active.n[QRTS_SCHED_TYPE_NORMAL])
            clear_changing(CHNG_NMSB);
        if (normal)
            qrts_sched_check_cpu_bind_post_suspend(esdp);
    }
    qthr_mutex_unlock(&schdlr_sspnd.mtx);
    resume_suspended_process_list(0, &resume);

    if (normal) {
        qrts_get_monotonic_time(esdp);
        set_activity(esdp, &active, true);
    } else {
        record_dirty_working(esdp, 1);
    }

    qrts_runq_lock(rq);
    qrts_non_empty_runq(rq);
    while (process* e = bound.first) {
        bound.first = e->runq_next;
        qrts_runq_enqueue_proc(rq, qrts_psflgs_get_prq_prio(qrts_proc_read_state(e)), e);
    }
}
