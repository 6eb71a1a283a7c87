// Misc aux work and thread-progress later operations: the requests. In a
// file of their own so that a test program can bring its own.
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_aux_work_internal.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg)
{
    // Each request gets its own record, so the multi form allocates one per target scheduler and
    // no two threads share one.
    QrtsMiscAuxWork* w = (QrtsMiscAuxWork*)qrts_alloc(QRTS_ALC_T_MISC_AUX_WORK, sizeof(QrtsMiscAuxWork));
    w->func = func;
    w->arg = arg;
    qrts_thr_q_enqueue(&qrts_misc_aux_work_queues[ix], w);
}

void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg)
{
    // Schedulers are numbered from 1, so 0 excludes none: a caller that is not a normal scheduler
    // posts to the whole range even with ignore_self set. With 1 to 4 called from scheduler 3, the
    // targets are 1, 2 and 4.
    int self = 0;
    if (ignore_self) {
        QrtsSchedulerData* esdp = qrts_get_scheduler_data();
        if (esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL)
            self = (int)esdp->no;
    }
    for (int no = min_no; no <= max_no; no++)
        if (no != self)
            qrts_schedule_misc_aux_work(no, func, arg);
}

static QrtsAuxWorkData* own_scheduler_aux_work_data(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (!esdp || esdp->type != QRTS_SCHED_TYPE_NORMAL)
        QRTS_INTERNAL_ERROR("later operations run only on normal schedulers");
    return &esdp->aux_work_data;
}

// Queues lop for value v; returns v.
static QrtsThrPrgrVal queue_later_op(QrtsAuxWorkData* awdp, void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    QrtsThrPrgrVal v = qrts_thr_progress_later(nullptr);
    lop->later = v;
    lop->func = func;
    lop->data = arg;
    lop->next = nullptr;
    // Appending at the tail keeps request order. No lock is needed, as the list belongs to the
    // calling thread.
    if (awdp->later_op.last)
        awdp->later_op.last->next = lop;
    else
        awdp->later_op.first = lop;
    awdp->later_op.last = lop;
    awdp->later_op.count++;
    qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    return v;
}

void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop)
{
    QrtsAuxWorkData* awdp = own_scheduler_aux_work_data();
    QrtsThrPrgrVal v = queue_later_op(awdp, func, arg, lop);
    // One wake-up serves every operation queued for the same value.
    if (v == awdp->latest_wakeup)
        return;
    // latest_wakeup only moves forward. For an earlier v the wake-up is still requested, but the
    // mark and the cleanup budget stay as they are.
    if (qrts_thr_prgr_comes_after(v, awdp->latest_wakeup)) {
        awdp->latest_wakeup = v;
        qrts_aux_work_refill_cleanup_budget(awdp);
    }
    qrts_thr_progress_wakeup(qrts_thr_progress_data(), v);
}

void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, Uint size)
{
    QrtsAuxWorkData* awdp = own_scheduler_aux_work_data();
    QrtsThrPrgrVal v = queue_later_op(awdp, func, arg, lop);
    // A wake-up at v or later is already requested and will serve this cleanup too, so its size is
    // not charged to the budget.
    if (!qrts_thr_prgr_comes_after(v, awdp->latest_wakeup))
        return;
    awdp->later_op.thr_prgr = v;
    // With 1000 bytes of budget left, a cleanup of 600 leaves 400; a following one of 400 or more
    // asks for the wake-up and refills the budget. Testing first also keeps the unsigned
    // subtraction below from wrapping.
    if (size >= awdp->later_op.size) {
        awdp->latest_wakeup = v;
        qrts_aux_work_refill_cleanup_budget(awdp);
        qrts_thr_progress_wakeup(qrts_thr_progress_data(), v);
    } else {
        awdp->later_op.size -= size;
    }
}
