// Aux work: posting, the handlers, misc work, later operations, delayed
// wake-ups and the periodic timeout.
#include "drux/proc/qrts_aux_work.h"

#include <cstdlib>

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_aux_work.h"
#include "drux/mem/qrts_mseg.h"
#include "drux/meminfo/qrts_alloc_blockscan.h"
#include "drux/proc/qrts_aux_work_internal.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_dump.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_service.h"
#include "sys/posix/qrts_exit.h"

QrtsAuxWorkData* qrts_aux_thread_aux_work_data QRTS_LOW_WRITE;
QrtsThrQ* qrts_misc_aux_work_queues QRTS_LOW_WRITE;

#define ALL_ONES (~(Uint64)0)

// ---------------------------------------------------------------------------
// Posting

void qrts_set_aux_work_flags_wakeup(QrtsSchedulerSleepInfo* ssi, Uint32 flags)
{
    // No barrier: a flag already set needs nothing (its owner has not
    // cleared it yet, so it will see it).
    if (((Uint32)qthr_atomic32_read(&ssi->aux_work) & flags) == flags)
        return;
    // Full barrier: the flag is set before the sleep flags are read, and
    // the sleeper sets its sleep flags before reading this word; one of the
    // two sees the other.
    Uint32 old = (Uint32)qthr_atomic32_read_bor_mb(&ssi->aux_work, (Sint32)flags);
    if ((old & flags) != flags)
        qrts_sched_poke_if_sleeping(ssi);
}

void qrts_aux_thread_poke(void) { qrts_sched_poke_if_sleeping(&qrts_aux_work_sleep_info[0]); }

// No barrier: only the owner reads them back before acting.
void qrts_aux_work_set_own_flags(QrtsAuxWorkData* awdp, Uint32 flags)
{
    qthr_atomic32_read_bor(&awdp->ssi->aux_work, (Sint32)flags);
}

// Takes flags before the work they announce. Full barrier: a post that
// comes in after the clear sets them again and is seen by the next run.
static void take_own_flags(QrtsAuxWorkData* awdp, Uint32 flags)
{
    qthr_atomic32_read_band_mb(&awdp->ssi->aux_work, ~(Sint32)flags);
}

static Uint32 own_flags(QrtsAuxWorkData* awdp)
{
    // No barrier: the owner's own view of its word.
    return (Uint32)qthr_atomic32_read(&awdp->ssi->aux_work);
}

// A post from a normal scheduler of DD or CNCLD_TMRS: gathered for 2000
// reductions, so that a burst of frees to one owner costs one wake-up.
static void post_delayed(QrtsAuxWorkData* awdp, int ix, Uint32 flag)
{
    auto* dw = &awdp->delayed_wakeup;
    int pos = dw->job_ix[ix];
    if (pos < 0) {
        pos = ++dw->last;
        dw->jobs[pos].ix = ix;
        dw->jobs[pos].flags = flag;
        dw->job_ix[ix] = pos;
    } else {
        dw->jobs[pos].flags |= flag;
    }
    if (dw->due == ALL_ONES) {
        dw->due = awdp->esdp->reductions + 2000;
        qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP);
    }
}

// Before the scheduling records exist no thread runs aux work: a thread
// that owns allocator instances then drains its own queues, and there is
// nobody to wake.
void qrts_aux_work_post_maybe_delayed(int ix, Uint32 flag)
{
    if (!qrts_aux_work_sleep_info)
        return;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->aux_work_data.delayed_wakeup.job_ix)
        post_delayed(&esdp->aux_work_data, ix, flag);
    else
        qrts_set_aux_work_flags_wakeup(&qrts_aux_work_sleep_info[ix], flag);
}

void qrts_alloc_notify_delayed_dealloc(int ix) { qrts_aux_work_post_maybe_delayed(ix, QRTS_SSI_AUX_WORK_DD); }

void qrts_alloc_ensure_handle_delayed_dealloc_call(int ix)
{
    if (qrts_aux_work_sleep_info)  // as in qrts_aux_work_post_maybe_delayed
        qrts_set_aux_work_flags_wakeup(&qrts_aux_work_sleep_info[ix], QRTS_SSI_AUX_WORK_DD);
}


// ---------------------------------------------------------------------------
// Thread-progress values

static QrtsThrPrgrVal current_thr_prgr(QrtsAuxWorkData* awdp)
{
    if (awdp->current_thr_prgr == QRTS_THR_PRGR_WAITING)
        awdp->current_thr_prgr = qrts_thr_progress_current();
    return awdp->current_thr_prgr;
}

static bool reached(QrtsAuxWorkData* awdp, QrtsThrPrgrVal v)
{
    return qrts_thr_progress_has_reached_this(v, current_thr_prgr(awdp));
}

bool qrts_thr_prgr_comes_after(QrtsThrPrgrVal v, QrtsThrPrgrVal w)
{
    return v != w && qrts_thr_progress_has_reached_this(w, v);
}

void qrts_aux_work_refill_cleanup_budget(QrtsAuxWorkData* awdp)
{
    awdp->later_op.size = qrts_sched_wake_cleanup_threshold;
}

// Asks thread progress to wake this thread once v is reached.
static void request_wakeup(QrtsAuxWorkData* awdp, QrtsThrPrgrVal v)
{
    if (qrts_thr_prgr_comes_after(v, awdp->latest_wakeup)) {
        awdp->latest_wakeup = v;
        if (awdp->later_op.first && qrts_thr_progress_has_reached_this(awdp->later_op.thr_prgr, v))
            qrts_aux_work_refill_cleanup_budget(awdp);
    }
    qrts_thr_progress_wakeup(qrts_thr_progress_data(), v);
}

// ---------------------------------------------------------------------------
// Handlers. Each gets the pending set and returns it with its own bit
// removed when its work is done or waits only for thread progress.

static Uint32 handle_delayed_aux_work_wakeup(QrtsAuxWorkData* awdp, Uint32 pending, int waiting)
{
    auto* dw = &awdp->delayed_wakeup;
    if (!waiting && awdp->esdp->reductions < dw->due)
        return pending & ~QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP;
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP);
    for (int i = 0; i <= dw->last; i++) {
        dw->job_ix[dw->jobs[i].ix] = -1;
        qrts_set_aux_work_flags_wakeup(&qrts_aux_work_sleep_info[dw->jobs[i].ix], dw->jobs[i].flags);
    }
    dw->last = -1;
    dw->due = ALL_ONES;
    return pending & ~QRTS_SSI_AUX_WORK_DELAYED_AW_WAKEUP;
}

// Work that runs in rounds and may have to wait for thread progress
// between them: delayed deallocation and cancelled timers.
struct ThrPrgrWork {
    Uint32 flag;      // run a round
    Uint32 thr_flag;  // run a round once `value` is reached
    QrtsThrPrgrVal QrtsAuxWorkData::*value;
    void (*round)(QrtsAuxWorkData* awdp, int* need, QrtsThrPrgrVal* val, int* more);
};

static void dd_round(QrtsAuxWorkData* awdp, int* need, QrtsThrPrgrVal* val, int* more)
{
    qrts_alloc_handle_delayed_dealloc(&awdp->alloc_data, need, val, more);
}

static void cncld_tmrs_round(QrtsAuxWorkData* awdp, int* need, QrtsThrPrgrVal* val, int* more)
{
    qrts_handle_canceled_timers(awdp->esdp, need, val, more);
}

static QrtsThrPrgrVal* work_value(QrtsAuxWorkData* awdp, const ThrPrgrWork* w) { return &(awdp->*(w->value)); }

// Runs a round; returns 1 when it asked to run again at once.
static int run_round(QrtsAuxWorkData* awdp, const ThrPrgrWork* w, bool from_thr_flag)
{
    int need = 0, more = 0;
    QrtsThrPrgrVal val = QRTS_THR_PRGR_WAITING;
    w->round(awdp, &need, &val, &more);
    if (more) {
        qrts_aux_work_set_own_flags(awdp, w->flag);
        if (own_flags(awdp) & w->thr_flag)
            take_own_flags(awdp, w->thr_flag);
        return 1;
    }
    if (need) {
        if (val == QRTS_THR_PRGR_WAITING)
            val = qrts_thr_progress_later(nullptr);
        *work_value(awdp, w) = val;
        qrts_aux_work_set_own_flags(awdp, w->thr_flag);
        request_wakeup(awdp, val);
    } else if (from_thr_flag) {
        take_own_flags(awdp, w->thr_flag);
    }
    return 0;
}

static Uint32 handle_round(QrtsAuxWorkData* awdp, Uint32 pending, const ThrPrgrWork* w)
{
    take_own_flags(awdp, w->flag);
    if (run_round(awdp, w, false))
        return pending & ~w->thr_flag;  // the round itself stays pending
    return pending & ~w->flag;
}

static Uint32 handle_round_thr_prgr(QrtsAuxWorkData* awdp, Uint32 pending, const ThrPrgrWork* w)
{
    if (!reached(awdp, *work_value(awdp, w)))
        return pending & ~w->thr_flag;
    if (run_round(awdp, w, true))
        return (pending & ~w->thr_flag) | w->flag;
    return pending & ~w->thr_flag;
}

static const ThrPrgrWork dd_work = {QRTS_SSI_AUX_WORK_DD, QRTS_SSI_AUX_WORK_DD_THR_PRGR,
                                    &QrtsAuxWorkData::dd_thr_prgr, dd_round};
static const ThrPrgrWork cncld_tmrs_work = {QRTS_SSI_AUX_WORK_CNCLD_TMRS, QRTS_SSI_AUX_WORK_CNCLD_TMRS_THR_PRGR,
                                            &QrtsAuxWorkData::cncld_tmrs_thr_prgr, cncld_tmrs_round};

static Uint32 handle_dd(QrtsAuxWorkData* awdp, Uint32 pending, int) { return handle_round(awdp, pending, &dd_work); }
static Uint32 handle_dd_thr_prgr(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    return handle_round_thr_prgr(awdp, pending, &dd_work);
}
static Uint32 handle_cncld_tmrs(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    return handle_round(awdp, pending, &cncld_tmrs_work);
}
static Uint32 handle_cncld_tmrs_thr_prgr(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    return handle_round_thr_prgr(awdp, pending, &cncld_tmrs_work);
}

static Uint32 handle_fix_alloc(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    const Uint32 both = QRTS_SSI_AUX_WORK_FIX_ALLOC_DEALLOC | QRTS_SSI_AUX_WORK_FIX_ALLOC_LOWER_LIM;
    take_own_flags(awdp, both);
    Uint32 again = qrts_alloc_fix_alloc_shrink(awdp->sched_id, pending & both);
    if (again)
        qrts_aux_work_set_own_flags(awdp, again);
    return (pending & ~both) | again;
}

static Uint32 handle_later_ops(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    auto* lo = &awdp->later_op;
    Uint budget = lo->count / 8 + 50;
    while (lo->first) {
        if (!reached(awdp, lo->first->later))
            return pending & ~QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP;  // a wake-up was asked for when queued
        if (budget-- == 0)
            return pending;
        QrtsThrPrgrLaterOp* lop = lo->first;
        lo->first = lop->next;
        if (!lo->first)
            lo->last = nullptr;
        lo->count--;
        lop->func(lop->data);
    }
    qrts_aux_work_refill_cleanup_budget(awdp);
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP);
    return pending & ~QRTS_SSI_AUX_WORK_THR_PRGR_LATER_OP;
}

static Uint32 clean_misc_queue(QrtsAuxWorkData* awdp, Uint32 pending)
{
    QrtsThrQ* q = &qrts_misc_aux_work_queues[awdp->sched_id];
    switch (qrts_thr_q_clean(q)) {
    case QRTS_THR_Q_STATE_WAIT_PROGRESS:
        qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_MISC_THR_PRGR);
        awdp->misc.thr_prgr = qrts_thr_q_need_thr_progress(q);
        request_wakeup(awdp, awdp->misc.thr_prgr);
        break;
    case QRTS_THR_Q_STATE_DIRTY:
        qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_MISC);
        pending |= QRTS_SSI_AUX_WORK_MISC;
        break;
    case QRTS_THR_Q_STATE_CLEAN:
        break;
    }
    return pending;
}

static Uint32 handle_misc_thr_prgr(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    pending &= ~QRTS_SSI_AUX_WORK_MISC_THR_PRGR;
    if (!reached(awdp, awdp->misc.thr_prgr))
        return pending;
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_MISC_THR_PRGR);
    return clean_misc_queue(awdp, pending);
}

static Uint32 handle_misc(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_MISC);
    QrtsThrQ* q = &qrts_misc_aux_work_queues[awdp->sched_id];
    while (QrtsMiscAuxWork* w = (QrtsMiscAuxWork*)qrts_thr_q_dequeue(q)) {
        w->func(w->arg);
        qrts_free(QRTS_ALC_T_MISC_AUX_WORK, w);
    }
    return clean_misc_queue(awdp, pending & ~QRTS_SSI_AUX_WORK_MISC);
}

static void arm_aux_work_timeout(QrtsSchedulerData* esdp);

static Uint32 handle_set_tmo(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_SET_TMO);
    arm_aux_work_timeout(awdp->esdp);
    return pending & ~QRTS_SSI_AUX_WORK_SET_TMO;
}

static Uint32 handle_mseg_cache_check(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_MSEG_CACHE_CHECK);
    qrts_mseg_cache_check();
    return pending & ~QRTS_SSI_AUX_WORK_MSEG_CACHE_CHECK;
}

// Halting: this scheduler's share of it (only normal schedulers get it).
static Uint32 handle_reap_ports(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_REAP_PORTS);
    qrts_halt_reap_ports(awdp->esdp);
    return pending & ~QRTS_SSI_AUX_WORK_REAP_PORTS;
}

void qrts_more_yield_aux_work(QrtsAuxWorkData* awdp)
{
    qrts_set_aux_work_flags_wakeup(awdp->ssi, QRTS_SSI_AUX_WORK_YIELD);
}

// The yielding jobs: the allocator block scans. The flag is taken first, so
// that a job posted meanwhile sets it again; it is set again here while the
// jobs want to go on at once.
static Uint32 handle_yield(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_YIELD);
    if (qrts_handle_yielded_alcu_blockscan(awdp)) {
        qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_YIELD);
        return pending;
    }
    return pending & ~QRTS_SSI_AUX_WORK_YIELD;
}

QrtsAsyncReadyHooks qrts_async_ready_hooks QRTS_LOW_WRITE;

void qrts_notify_check_async_ready_queue(void* arg)
{
    qrts_set_aux_work_flags_wakeup(&qrts_aux_work_sleep_info[(int)(UWord)arg], QRTS_SSI_AUX_WORK_ASYNC_READY);
}

// Finished async jobs: their ready callbacks a batch at a time, then the
// queue cleaned, waiting for thread progress where its elements must.
static Uint32 handle_async_ready(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_ASYNC_READY);
    if (qrts_async_ready_hooks.check(awdp->sched_id)) {
        qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_ASYNC_READY);
        return pending;
    }
    awdp->async_ready_thr_prgr = QRTS_THR_PRGR_WAITING;
    qrts_aux_work_set_own_flags(awdp, QRTS_SSI_AUX_WORK_ASYNC_READY_CLEAN);
    return (pending & ~QRTS_SSI_AUX_WORK_ASYNC_READY) | QRTS_SSI_AUX_WORK_ASYNC_READY_CLEAN;
}

static Uint32 handle_async_ready_clean(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    if (awdp->async_ready_thr_prgr != QRTS_THR_PRGR_WAITING && !reached(awdp, awdp->async_ready_thr_prgr))
        return pending & ~QRTS_SSI_AUX_WORK_ASYNC_READY_CLEAN;  // a wake-up was asked for
    QrtsThrPrgrVal wait_for = QRTS_THR_PRGR_WAITING;
    switch (qrts_async_ready_hooks.clean(awdp->sched_id, &wait_for)) {
    case 0:
        take_own_flags(awdp, QRTS_SSI_AUX_WORK_ASYNC_READY_CLEAN);
        awdp->async_ready_thr_prgr = QRTS_THR_PRGR_WAITING;
        return pending & ~QRTS_SSI_AUX_WORK_ASYNC_READY_CLEAN;
    case 1:
        awdp->async_ready_thr_prgr = QRTS_THR_PRGR_WAITING;
        return pending;
    default:
        awdp->async_ready_thr_prgr = wait_for;
        request_wakeup(awdp, wait_for);
        return pending & ~QRTS_SSI_AUX_WORK_ASYNC_READY_CLEAN;
    }
}

// A debug wait ends on this thread once its awaited flags are handled: the
// bit stays in the word (without holding the thread awake) while they
// wait for thread progress. The record is cleared and the bit taken before
// done runs, since done may let the next wait post here again.
static Uint32 handle_debug_wait_completed(QrtsAuxWorkData* awdp, Uint32 pending, int)
{
    auto* dw = &awdp->debug_wait;
    if (pending & dw->flags)
        return pending;
    pending &= ~QRTS_SSI_AUX_WORK_DEBUG_WAIT_COMPLETED;
    if (own_flags(awdp) & dw->flags)
        return pending;
    void (*done)(void*) = dw->done;
    void* arg = dw->arg;
    *dw = {};
    take_own_flags(awdp, QRTS_SSI_AUX_WORK_DEBUG_WAIT_COMPLETED);
    done(arg);
    return pending;
}

typedef Uint32 (*AuxWorkHandler)(QrtsAuxWorkData* awdp, Uint32 pending, int waiting);

// By bit, in the order of QRTS_AUX_WORK_FLAG_LIST.
static const AuxWorkHandler aux_work_handlers[QRTS_SSI_AUX_WORK_NO_FLAGS] = {
    handle_delayed_aux_work_wakeup,  // DELAYED_AW_WAKEUP
    handle_dd,                       // DD
    handle_dd_thr_prgr,              // DD_THR_PRGR
    handle_fix_alloc,                // FIX_ALLOC_DEALLOC
    handle_fix_alloc,                // FIX_ALLOC_LOWER_LIM (cleared with the bit before)
    handle_later_ops,                // THR_PRGR_LATER_OP
    handle_cncld_tmrs,               // CNCLD_TMRS
    handle_cncld_tmrs_thr_prgr,      // CNCLD_TMRS_THR_PRGR
    handle_async_ready,              // ASYNC_READY
    handle_async_ready_clean,        // ASYNC_READY_CLEAN
    handle_misc_thr_prgr,            // MISC_THR_PRGR
    handle_misc,                     // MISC
    handle_set_tmo,                  // SET_TMO
    handle_mseg_cache_check,         // MSEG_CACHE_CHECK
    handle_yield,                    // YIELD
    handle_reap_ports,               // REAP_PORTS
    handle_debug_wait_completed,     // DEBUG_WAIT_COMPLETED
};

Uint32 handle_aux_work(QrtsAuxWorkData* awdp, Uint32 pending, int waiting)
{
    QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_AUX);
    awdp->current_thr_prgr = QRTS_THR_PRGR_WAITING;
    for (int bit = 0; bit < QRTS_SSI_AUX_WORK_NO_FLAGS; bit++) {
        if (pending & (1u << bit))
            pending = aux_work_handlers[bit](awdp, pending, waiting);
        if (!(pending >> (bit + 1)))
            break;
    }
    // A wake-up for a value that passed during this run would be lost:
    // run again instead of sleeping.
    if (waiting && !pending && awdp->current_thr_prgr != QRTS_THR_PRGR_WAITING &&
        awdp->current_thr_prgr != qrts_thr_progress_current())
        qrts_sched_poke_if_sleeping(awdp->ssi);
    qrts_msacc_set_state(prev);
    return pending;
}

// ---------------------------------------------------------------------------
// The periodic timeout

// The one timeout record. refc counts the threads with flags registered,
// plus one while the timer is armed (its own count).
struct QRTS_CACHE_ALIGNED QrtsAuxWorkTmo {
    QrtsTWheelTimer timer;  // touched only by the scheduler it is armed on
    Uint32 initialized;     // written by scheduler 1 at its start
    qthr_atomic32 refc;
    qthr_atomic32 type[];  // timeout flags per aux-work index
};

static QrtsAuxWorkTmo* aux_work_tmo QRTS_LOW_WRITE;
static int aux_work_tmo_threads QRTS_LOW_WRITE;

void qrts_aux_work_timeout_early_init(int no_aux_work_threads)
{
    size_t size = sizeof(QrtsAuxWorkTmo) + (size_t)no_aux_work_threads * sizeof(qthr_atomic32);
    size = (size + QRTS_CACHE_LINE_SIZE - 1) & ~(size_t)(QRTS_CACHE_LINE_SIZE - 1);
    void* p = aligned_alloc(QRTS_CACHE_LINE_SIZE, size);
    if (!p)
        qrts_internal_error(__FILE__, __LINE__, "aux_work_timeout_early_init", "%s",
                            "malloc failed to allocate memory!");
    aux_work_tmo = (QrtsAuxWorkTmo*)p;
    aux_work_tmo_threads = no_aux_work_threads;
    aux_work_tmo->timer.slot = QRTS_TW_INACTIVE_SLOT;
    aux_work_tmo->initialized = 0;
    // No barriers: early start-up, one thread.
    qthr_atomic32_init(&aux_work_tmo->refc, 0);
    for (int i = 0; i < no_aux_work_threads; i++)
        qthr_atomic32_init(&aux_work_tmo->type[i], 0);
}

static void aux_work_timeout(void* vesdp)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)vesdp;
    for (int ix = 0; ix <= qrts_no_schedulers; ix++) {
        // Acquire: the registering thread's allocator state is seen by the
        // handler the post starts.
        Uint32 flags = (Uint32)qthr_atomic32_read_acqb(&aux_work_tmo->type[ix]);
        if (flags)
            qrts_set_aux_work_flags_wakeup(&qrts_aux_work_sleep_info[ix], flags);
    }
    // Full barrier: the timer gives up its count only when no user is left.
    if (qthr_atomic32_read_acqb(&aux_work_tmo->refc) == 1 && qthr_atomic32_cmpxchg_mb(&aux_work_tmo->refc, 0, 1) == 1)
        return;
    arm_aux_work_timeout(esdp);
}

static void arm_aux_work_timeout(QrtsSchedulerData* esdp)
{
    if (!esdp || esdp->type != QRTS_SCHED_TYPE_NORMAL || !esdp->timer_wheel) {
        qrts_set_aux_work_flags_wakeup(&qrts_aux_work_sleep_info[1], QRTS_SSI_AUX_WORK_SET_TMO);
        return;
    }
    // The allocators arm the timeout with an instance lock held, which
    // ranks after the time-keeping locks: the clock is not read here, but
    // taken as this scheduler last read it (each turn of its loop), which
    // is close enough for a timeout a second away.
    Sint64 now = esdp->last_monotonic_time;
    qrts_twheel_set_timer(esdp->timer_wheel, &aux_work_tmo->timer, aux_work_timeout, esdp,
                          (now - 1) / 1000000 + 1 + 1000);
}

void qrts_set_aux_work_timeout(int ix, unsigned flags, int enable)
{
    // A program without schedulers (made no record): as in qrts_aux_work_post_maybe_delayed.
    if (!aux_work_tmo)
        return;
    if (ix >= aux_work_tmo_threads)
        QRTS_INTERNAL_ERROR("aux-work index %d beyond the timeout record", ix);
    if (enable) {
        // Full barrier: the flags are set before the timer can look.
        Uint32 old = (Uint32)qthr_atomic32_read_bor_mb(&aux_work_tmo->type[ix], (Sint32)flags);
        if (flags && !old) {
            // Full barriers: the count decides who arms the timer.
            if (qthr_atomic32_inc_read_mb(&aux_work_tmo->refc) == 1) {
                qthr_atomic32_inc_mb(&aux_work_tmo->refc);
                // Acquire: scheduler 1 set the flag before it looked at refc.
                if (__atomic_load_n(&aux_work_tmo->initialized, __ATOMIC_ACQUIRE))
                    arm_aux_work_timeout(qrts_get_scheduler_data());
            }
        }
    } else {
        // Full barrier: as above.
        Uint32 old = (Uint32)qthr_atomic32_read_band_mb(&aux_work_tmo->type[ix], ~(Sint32)flags);
        if (old && !(old & ~flags))
            qthr_atomic32_dec_mb(&aux_work_tmo->refc);
    }
}

void qrts_aux_work_timeout_late_init(QrtsSchedulerData* esdp)
{
    // Release: a registering thread that sees it arms the timer itself.
    __atomic_store_n(&aux_work_tmo->initialized, 1, __ATOMIC_RELEASE);
    // Full barrier: pairs with the registering thread's count.
    qthr_full_barrier();
    if (qthr_atomic32_read(&aux_work_tmo->refc))
        arm_aux_work_timeout(esdp);
}

// ---------------------------------------------------------------------------
// Records

static void notify_misc(void* arg)
{
    qrts_set_aux_work_flags_wakeup((QrtsSchedulerSleepInfo*)arg, QRTS_SSI_AUX_WORK_MISC);
}

void init_aux_work_data(QrtsAuxWorkData* awdp, int ix, QrtsSchedulerData* esdp, QrtsSchedulerSleepInfo* ssi)
{
    *awdp = QrtsAuxWorkData{};
    awdp->sched_id = ix;
    awdp->esdp = esdp;
    awdp->ssi = ssi;
    awdp->current_thr_prgr = QRTS_THR_PRGR_WAITING;
    awdp->latest_wakeup = 0;
    awdp->misc.thr_prgr = QRTS_THR_PRGR_WAITING;
    awdp->dd_thr_prgr = QRTS_THR_PRGR_WAITING;
    awdp->cncld_tmrs_thr_prgr = QRTS_THR_PRGR_WAITING;
    awdp->async_ready_thr_prgr = QRTS_THR_PRGR_WAITING;
    awdp->later_op.thr_prgr = QRTS_THR_PRGR_WAITING;
    qrts_alcu_blockscan_init(awdp);
    qrts_aux_work_refill_cleanup_budget(awdp);
    awdp->delayed_wakeup.due = ALL_ONES;
    awdp->delayed_wakeup.last = -1;
    if (esdp) {
        int n = qrts_no_aux_work_threads;
        awdp->delayed_wakeup.job_ix =
            (int*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_SCHEDULER_DATA, n * sizeof(int));
        awdp->delayed_wakeup.jobs = (QrtsDelayedAuxWorkWakeupJob*)qrts_alloc_permanent_cache_aligned(
            QRTS_ALC_T_SCHEDULER_DATA, n * sizeof(QrtsDelayedAuxWorkWakeupJob));
        for (int i = 0; i < n; i++)
            awdp->delayed_wakeup.job_ix[i] = -1;
    }
}

void qrts_init_aux_work(void)
{
    int n = qrts_no_schedulers;
    int threads = qrts_no_aux_work_threads;
    qrts_misc_aux_work_queues =
        (QrtsThrQ*)qrts_alloc_permanent_cache_aligned(QRTS_ALC_T_MISC_AUX_WORK_Q, threads * sizeof(QrtsThrQ));
    for (int ix = 0; ix < threads; ix++) {
        QrtsThrQInit init{};
        init.live_queue = QRTS_THR_Q_LIVE_LONG;
        init.live_objects = QRTS_THR_Q_LIVE_SHORT;
        init.arg = &qrts_aux_work_sleep_info[ix];
        init.notify = notify_misc;
        init.auto_finalize_dequeue = 1;
        qrts_thr_q_initialize(&qrts_misc_aux_work_queues[ix], &init);
    }
    int aux_threads = threads - n;
    qrts_aux_thread_aux_work_data = (QrtsAuxWorkData*)qrts_alloc_permanent_cache_aligned(
        QRTS_ALC_T_SCHEDULER_DATA, aux_threads * sizeof(QrtsAuxWorkData));
    for (int i = 0; i < aux_threads; i++) {
        int ix = i == 0 ? 0 : n + i;
        init_aux_work_data(&qrts_aux_thread_aux_work_data[i], ix, nullptr, &qrts_aux_work_sleep_info[ix]);
    }
    for (int no = 1; no <= n; no++) {
        QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[no - 1];
        init_aux_work_data(&esdp->aux_work_data, no, esdp, esdp->ssi);
    }
}

QrtsAuxWorkData* qrts_get_aux_work_data(void)
{
    QrtsThrAllocData* tad = qrts_thr_alloc_data();
    if (!tad || !tad->delayed_dealloc_handler)
        return nullptr;
    int ix = tad->pref_ix;
    if (ix == 0)
        return &qrts_aux_thread_aux_work_data[0];
    if (ix <= qrts_no_schedulers)
        return &qrts_aligned_scheduler_data[ix - 1].aux_work_data;
    return &qrts_aux_thread_aux_work_data[ix - qrts_no_schedulers];
}
