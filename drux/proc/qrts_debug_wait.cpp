// Debug waits: the jobs of the two rounds and their count.
#include "drux/proc/qrts_debug_wait.h"

#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_aux_work_internal.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_suspend.h"

// 0 when no wait runs. A wait sets it to n + 1 (n normal schedulers): each
// scheduler's first-round job takes one, and the one that finds 2 ends the
// round. The second round sets it to the number of aux-work threads; each
// thread's completion takes one, and the one that finds 1 resumes the
// process and lets the next wait start. Every change has a full barrier:
// the count orders the rounds.
static qthr_atomic32 debug_wait_count;
// The kind of the running wait: written before the first job is queued,
// read by the jobs before they count down (the misc queues carry it over).
static Uint32 debug_wait_kinds;

// A thread-progress later operation of the first round.
struct DebugWaitLaterOp {
    QrtsThrPrgrLaterOp lop;
    process* p;
};

// Second round, on each aux-work thread: when the awaited flags of the
// thread are clear (aux_work.cpp's DEBUG_WAIT_COMPLETED handler).
static void debug_wait_done(void* vp)
{
    if (qthr_atomic32_dec_read_mb(&debug_wait_count) == 0)
        qrts_code_waiter_resume((process*)vp);
}

static void debug_wait_second_round(void* vp)
{
    QrtsAuxWorkData* awdp = qrts_get_aux_work_data();
    Uint32 await = 0, post = QRTS_SSI_AUX_WORK_DEBUG_WAIT_COMPLETED;
    switch (debug_wait_kinds) {
    case QRTS_DEBUG_WAIT_DEALLOCATIONS:
        // The fix-size lists first: what they shrink goes through the
        // delayed deallocations awaited here.
        qrts_alloc_fix_alloc_shrink(awdp->sched_id, 0);
        await = QRTS_SSI_AUX_WORK_DD | QRTS_SSI_AUX_WORK_DD_THR_PRGR;
        post |= QRTS_SSI_AUX_WORK_DD;
        break;
    case QRTS_DEBUG_WAIT_TIMER_CANCELLATIONS:
        await = QRTS_SSI_AUX_WORK_CNCLD_TMRS | QRTS_SSI_AUX_WORK_CNCLD_TMRS_THR_PRGR;
        if (awdp->esdp)
            post |= QRTS_SSI_AUX_WORK_CNCLD_TMRS;
        break;
    default:  // thread progress: reaching here was the wait
        break;
    }
    awdp->debug_wait.flags = await;
    awdp->debug_wait.done = debug_wait_done;
    awdp->debug_wait.arg = vp;
    qrts_aux_work_set_own_flags(awdp, post);
}

// First round, after thread progress on a normal scheduler.
static void debug_wait_later(void* vop)
{
    DebugWaitLaterOp* op = (DebugWaitLaterOp*)vop;
    process* p = op->p;
    qrts_free(QRTS_ALC_T_DEBUGGING, op);
    if (qthr_atomic32_dec_read_mb(&debug_wait_count) != 1)
        return;
    qthr_atomic32_set_mb(&debug_wait_count, qrts_no_aux_work_threads);
    for (int ix = 0; ix < qrts_no_aux_work_threads; ix++)
        qrts_schedule_misc_aux_work(ix, debug_wait_second_round, p);
}

// First round, on each normal scheduler.
static void debug_wait_first_round(void* vp)
{
    if (debug_wait_kinds == QRTS_DEBUG_WAIT_AUX_WORK) {
        if (qthr_atomic32_dec_read_mb(&debug_wait_count) == 1) {
            qthr_atomic32_set_mb(&debug_wait_count, 0);
            qrts_code_waiter_resume((process*)vp);
        }
        return;
    }
    DebugWaitLaterOp* op = (DebugWaitLaterOp*)qrts_alloc(QRTS_ALC_T_DEBUGGING, sizeof(DebugWaitLaterOp));
    op->p = (process*)vp;
    qrts_schedule_thr_prgr_later_op(debug_wait_later, op, &op->lop);
}

int qrts_debug_wait_completed(process* c_p, Uint32 kinds)
{
    const int n = qrts_no_schedulers;
    if (qthr_atomic32_cmpxchg_mb(&debug_wait_count, n + 1, 0) != 0)
        return 0;
    debug_wait_kinds = kinds;
    qrts_code_waiter_suspend(c_p);
    qrts_schedule_multi_misc_aux_work(0, 1, n, debug_wait_first_round, c_p);
    return 1;
}
