// Code barriers: every scheduler executes an instruction synchronisation
// barrier, so that no core keeps running instructions fetched before code
// was written or patched, before a follow-up step runs.
#include "drux/load/qrts_code_change.h"

#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"

// Discards instructions the calling core may have fetched already. On arm64
// that is isb; x86 keeps instruction fetch coherent with stores, and no
// generated code runs in the native builds anyway.
static inline void instruction_barrier(void)
{
#if defined(__aarch64__)
    __asm__ __volatile__("isb" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);  // seq_cst: keeps the compiler from moving code across
#endif
}

// Blocking barriers requested and not yet retired. Invariant: non-zero
// exactly while the retiring operation is scheduled.
static std::atomic<Uint32> outstanding_blocking_code_barriers;
static QrtsThrPrgrLaterOp blocking_barrier_retire_op;

void qrts_code_barriers_init(void)
{
    // Relaxed: start-up, before any other thread exists.
    outstanding_blocking_code_barriers.store(0, std::memory_order_relaxed);
}

// Run on each scheduler, the caller's own included.
static void code_barrier_step(void* arg)
{
    auto* barrier = (QrtsCodeBarrier*)arg;
    instruction_barrier();
    // Acq_rel: the scheduler that counts the last pass sees every other
    // scheduler's pass, and schedules the function after all of them.
    if (barrier->pending_schedulers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (barrier->size)
            qrts_schedule_thr_prgr_later_cleanup_op(barrier->func, barrier->arg, &barrier->later_op, barrier->size);
        else
            qrts_schedule_thr_prgr_later_op(barrier->func, barrier->arg, &barrier->later_op);
    }
}

void qrts_schedule_code_barrier_cleanup(QrtsCodeBarrier* barrier, void (*func)(void*), void* arg, UWord size)
{
    [[maybe_unused]] QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    QRTS_ASSERT(esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL);
    barrier->func = func;
    barrier->arg = arg;
    barrier->size = size;
    // Relaxed: the record is handed to the other schedulers by the aux-work
    // queues, which publish it.
    barrier->pending_schedulers.store(qrts_no_schedulers, std::memory_order_relaxed);
    qrts_schedule_multi_misc_aux_work(1, 1, qrts_no_schedulers, code_barrier_step, barrier);
    code_barrier_step(barrier);
}

void qrts_schedule_code_barrier(QrtsCodeBarrier* barrier, void (*func)(void*), void* arg)
{
    qrts_schedule_code_barrier_cleanup(barrier, func, arg, 0);
}

static void retire_blocking_code_barriers(void*)
{
    // Acq_rel: a request counted before this decrement keeps the operation
    // alive; the exchange below sees every request made meanwhile.
    if (outstanding_blocking_code_barriers.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        // More barriers were requested since this operation was scheduled:
        // one more thread-progress period for all of them.
        // Release: pairs with the acquire read of qrts_code_ix_finalize_wait.
        outstanding_blocking_code_barriers.store(1, std::memory_order_release);
        qrts_schedule_thr_prgr_later_op(retire_blocking_code_barriers, nullptr, &blocking_barrier_retire_op);
    }
}

void qrts_blocking_code_barrier(void)
{
    instruction_barrier();
    // Acq_rel: the request is counted before any thread wakes from the
    // block, and the first request learns it is the first.
    if (outstanding_blocking_code_barriers.fetch_add(1, std::memory_order_acq_rel) == 0)
        qrts_schedule_thr_prgr_later_op(retire_blocking_code_barriers, nullptr, &blocking_barrier_retire_op);
}

void qrts_code_ix_finalize_wait(void)
{
    // Acquire: a thread that wakes after a blocking barrier was requested
    // sees the request.
    if (outstanding_blocking_code_barriers.load(std::memory_order_acquire))
        instruction_barrier();
}
