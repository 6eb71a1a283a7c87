// The scheduling statistics counters, the totals of reductions and context
// switches over the run queues, and misc operations.
#include "drux/mem/qrts_sched_spec_pre_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_term_build.h"

#define MISC_OPS_PER_SCHEDULER 10

QrtsSchedStat qrts_sched_stat;
static QrtsSspa* misc_op_sspa;

void qrts_init_sched_stats(void)
{
    static const char* const names[QRTS_SCHED_STAT_RECORDS] = {"process_max", "process_high", "process_normal",
                                                               "process_low", "port"};
    // No barriers: start-up runs before every scheduler thread.
    qthr_atomic32_init(&qrts_sched_stat.lock, 0);
    qthr_atomic32_init(&qrts_sched_stat.enabled, 0);
    for (int i = 0; i < QRTS_SCHED_STAT_RECORDS; i++) {
        const char* name = names[i];
        qrts_sched_stat.prio[i] = QrtsSchedStatPrio{am_atom_put(name, (Sint)strlen(name)), 0, 0, 0, 0};
    }
    misc_op_sspa = qrts_sspa_create(sizeof(QrtsMiscOpList), MISC_OPS_PER_SCHEDULER, 0, nullptr);
    qrts_init_sched_requests();
}

// ---------------------------------------------------------------------------
// Scheduling statistics

static void stat_lock(void)
{
    // Acquire: the counters are read after the lock is had.
    while (qthr_atomic32_cmpxchg_acqb(&qrts_sched_stat.lock, 1, 0) != 0)
        qthr_spin_body();
}

static void stat_unlock(void)
{
    // Release: the counters are written before the lock is free.
    qthr_atomic32_set_relb(&qrts_sched_stat.lock, 0);
}

void qrts_sched_stat_modify(int what)
{
    switch (what) {
    case QRTS_SCHED_STAT_MODIFY_DISABLE:
    case QRTS_SCHED_STAT_MODIFY_ENABLE:
        // Every scheduler is stopped while the flag changes, so none counts
        // half a process.
        qrts_thr_progress_block();
        // No barrier: unblocking publishes it.
        qthr_atomic32_set(&qrts_sched_stat.enabled, what == QRTS_SCHED_STAT_MODIFY_ENABLE);
        qrts_thr_progress_unblock();
        break;
    case QRTS_SCHED_STAT_MODIFY_CLEAR:
        stat_lock();
        for (QrtsSchedStatPrio& rec : qrts_sched_stat.prio)
            rec.total_executed = rec.executed = rec.total_migrated = rec.migrated = 0;
        stat_unlock();
        break;
    default:
        break;
    }
}

void qrts_sched_stat_count(QrtsSchedulerData* esdp, process* p, int prio)
{
    // The scheduler's number in the process's data marks where it ran last.
    void* here = (void*)(UWord)esdp->no;
    void* before = qrts_psd_get(p, QRTS_PSD_SCHED_ID);
    if (before != here)
        qrts_psd_set(p, QRTS_PSD_SCHED_ID, here);
    const bool migrated = before && before != here;
    QrtsSchedStatPrio* rec = &qrts_sched_stat.prio[prio];
    stat_lock();
    rec->total_executed++;
    rec->executed++;
    if (migrated) {
        rec->total_migrated++;
        rec->migrated++;
    }
    stat_unlock();
}

Term qrts_sched_stat_term(process* c_p, int total)
{
    Term names[QRTS_SCHED_STAT_RECORDS];
    Uint executed[QRTS_SCHED_STAT_RECORDS];
    Uint migrated[QRTS_SCHED_STAT_RECORDS];
    stat_lock();
    for (int i = 0; i < QRTS_SCHED_STAT_RECORDS; i++) {
        QrtsSchedStatPrio* rec = &qrts_sched_stat.prio[i];
        names[i] = rec->name;
        if (total) {
            executed[i] = rec->total_executed;
            migrated[i] = rec->total_migrated;
        } else {
            executed[i] = rec->executed;
            migrated[i] = rec->migrated;
            rec->executed = rec->migrated = 0;
        }
    }
    stat_unlock();
    Uint sz = 0;
    qrts_bld_atom_2uint_3tup_list(nullptr, &sz, QRTS_SCHED_STAT_RECORDS, names, executed, migrated);
    Term* hp = qrts_halloc(c_p, sz, 0);
    return qrts_bld_atom_2uint_3tup_list(&hp, nullptr, QRTS_SCHED_STAT_RECORDS, names, executed, migrated);
}

// ---------------------------------------------------------------------------
// Totals

// The sums returned last time by the two reduction totals, each read and
// written under what its function holds (every run queue's mutex; blocked
// thread progress).
static Uint64 last_reductions;
static Uint64 last_exact_reductions;

// The sum of field over every run queue, each locked in index order
// (run-queue mutexes rank by index); with `last`, also the growth since the
// sum stored there, which becomes the new sum.
static Uint64 sum_run_queues(Uint64 QrtsRunQueue::*field, Uint64* last, Uint64* since_last)
{
    const int queues = qrts_no_run_queues + 2;
    for (int ix = 0; ix < queues; ix++)
        qrts_runq_lock(&qrts_aligned_run_queues[ix]);
    Uint64 sum = 0;
    for (int ix = 0; ix < queues; ix++)
        sum += qrts_aligned_run_queues[ix].*field;
    if (last) {
        *since_last = sum - *last;
        *last = sum;
    }
    for (int ix = 0; ix < queues; ix++)
        qrts_runq_unlock(&qrts_aligned_run_queues[ix]);
    return sum;
}

Uint64 qrts_get_total_context_switches(void)
{
    return sum_run_queues(&QrtsRunQueue::context_switches, nullptr, nullptr);
}

void qrts_get_total_reductions(Uint64* total, Uint64* since_last)
{
    *total = sum_run_queues(&QrtsRunQueue::reductions, &last_reductions, since_last);
}

void qrts_get_exact_total_reductions(process* c_p, Uint64* total, Uint64* since_last)
{
    qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    Uint64 sum = 0;
    // Every other managed thread is stopped: nothing charges a queue.
    for (int ix = 0; ix < qrts_no_run_queues; ix++)
        sum += qrts_aligned_run_queues[ix].reductions;
    *total = sum;
    *since_last = sum - last_exact_reductions;
    last_exact_reductions = sum;
    qrts_thr_progress_unblock();
    qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
}

// ---------------------------------------------------------------------------
// Misc operations

void qrts_schedule_misc_op(void (*func)(void*), void* arg)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    const int ix = qrts_sched_sspa_ix();
    void* blk = ix >= 0 ? qrts_sspa_alloc(misc_op_sspa, ix) : nullptr;
    QrtsMiscOpList* op = (QrtsMiscOpList*)(blk ? blk : qrts_alloc(QRTS_ALC_T_MISC_OP_LIST, sizeof(QrtsMiscOpList)));
    op->next = nullptr;
    op->func = func;
    op->arg = arg;

    QrtsRunQueue* rq = esdp ? esdp->run_queue : &qrts_aligned_run_queues[0];
    // Migration paths are freed after thread progress: only managed threads
    // read them.
    if (qrts_runq_is_normal(rq) && qrts_thr_progress_is_managed_thread()) {
        // Acquire: the paths were filled before they were published.
        QrtsMigrationPaths* mps = (QrtsMigrationPaths*)qthr_atomic_read_acqb(&qrts_migration_paths);
        if (mps && mps->mpath[rq->ix].misc_evac_runq)
            rq = mps->mpath[rq->ix].misc_evac_runq;
    }

    qrts_runq_append_misc_ops(rq, op, op);
}

void qrts_runq_append_misc_ops(QrtsRunQueue* rq, QrtsMiscOpList* first, QrtsMiscOpList* last)
{
    qrts_runq_lock(rq);
    if (rq->misc.last)
        rq->misc.last->next = first;
    else
        rq->misc.first = first;
    rq->misc.last = last;
    // No barrier: the mutex orders the flag with the list.
    qthr_atomic32_read_bor(&rq->flags, (Sint32)QRTS_RUNQ_FLG_MISC_OP);
    qrts_non_empty_runq(rq);
    qrts_runq_unlock(rq);
    qrts_notify_inc_runq(rq);
}

void qrts_free_misc_op(QrtsMiscOpList* op)
{
    qrts_sspa_free(misc_op_sspa, qrts_sched_sspa_ix(), op, QRTS_ALC_T_MISC_OP_LIST);
}
