/*
 * Builds the process layer once, then lets tests add records to the process table, remove them,
 * and empty a run queue by hand.
 */
#include "tests/support/proc_support.h"

#include <gtest/gtest.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_settings.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/thr_progress_support.h"

void drux_test_init_process_table(void)
{
    static bool done = [] {
        drux_test_main_thread_leads();
        const QrtsSchedulerCounts counts = {2, 2, 1, 1, 1};
        // 2 normal + 1 dirty CPU + 1 = 4, taken from the same counts that qrts_init_processes gets
        // below.
        qrts_early_init_scheduling(counts.normal + counts.dirty_cpu + 1);
        qrts_init_processes(4, 1024, 0, &counts);
        return true;
    }();
    (void)done;
}

process* drux_test_spawn(Uint32 state, QrtsRunQueue* rq)
{
    process* p = (process*)qrts_alloc(QRTS_ALC_T_PROC, sizeof(process));
    qrts_init_empty_process(p);
    QrtsProcTabInit init = {p, state, rq, 0};
    EXPECT_EQ(qrts_ptab_new_element(&qrts_proc, (QrtsPTabElement*)p, &init, qrts_proc_ptab_init_element), 1);
    qrts_proc_unlock(p, QRTS_PROC_LOCKS_ALL);
    return p;
}

void drux_test_unspawn(process* p)
{
    // The table entry goes first, since dropping the reference may free p.
    qrts_ptab_delete_element(&qrts_proc, (QrtsPTabElement*)p);
    qrts_proc_dec_refc(p);
}

std::vector<process*> drux_test_drain_run_queue(QrtsRunQueue* rq)
{
    std::vector<process*> out;
    qrts_runq_lock(rq);
    for (QrtsRunPrioQueue& q : rq->procs) {
        // Entries stay linked through runq_next; only the queue's ends are reset, after the walk.
        for (process* e = q.first; e; e = e->runq_next)
            out.push_back(e);
        q.first = q.last = nullptr;
    }
    // The lengths per priority, the total and the queue bits in flags must all agree with the
    // emptied lists; the mask leaves the other flags as they were.
    for (QrtsRunPrioInfo& info : rq->prio_info)
        qthr_atomic32_set(&info.len, 0);
    rq->len = 0;
    qthr_atomic32_read_band(&rq->flags, ~(Sint32)QRTS_RUNQ_FLGS_QMASK);
    qrts_runq_unlock(rq);
    return out;
}
