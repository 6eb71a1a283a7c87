// Aux work: small jobs one thread asks another to run in that thread's own
// context (delayed deallocation of its allocator instances, functions run
// after thread progress, misc functions, periodic allocator and segment
// cache work).
//
// Threads with aux work are numbered by aux-work index: 0 the first aux
// thread, 1 .. n the normal schedulers (index = scheduler number), n + 1
// upwards the aux threads of the dirty allocator instances. Each has a sleep
// record (qrts_aux_work_sleep_info[ix]) holding its atomic aux-work word of
// QRTS_SSI_AUX_WORK_* flags, and a QrtsAuxWorkData with the state of its
// jobs. Posting sets flag bits in the word and pokes the thread when it
// sleeps; the owner runs handle_aux_work between processes or before it
// sleeps, one handler per flag in ascending bit order.
//
// Only the owner clears flags, always before it does the work and with a
// full barrier between, so that a post arriving meanwhile sets the flag
// again and is seen by the next run.
#pragma once

#include "drux/mem/qrts_alloc_thr.h"
#include "drux/meminfo/qrts_alloc_blockscan.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/thr/qrts_aux_work_flags.h"
#include "drux/thr/qrts_thr_progress.h"

struct QrtsSchedulerData;
struct QrtsSchedulerSleepInfo;

// A function to run after thread progress, and its place in the
// scheduler's list. The caller provides the record, usually inside the
// object that the function frees, and keeps it allocated until the function
// has run.
struct QrtsThrPrgrLaterOp {
    QrtsThrPrgrVal later;  // the thread-progress value to wait for
    void (*func)(void*);
    void* data;
    QrtsThrPrgrLaterOp* next;
};

// A delayed wake-up gathered by a normal scheduler: flags to post to the
// thread of aux-work index ix.
struct QrtsDelayedAuxWorkWakeupJob {
    int ix;
    Uint32 flags;
};

// Everything but the aux-work word (which lives in the sleep record) is
// touched only by the owning thread.
struct QrtsAuxWorkData {
    int sched_id;  // the aux-work index
    QrtsThrAllocData alloc_data;  // the thread's allocator instances
    QrtsSchedulerData* esdp;      // null for an aux thread
    QrtsSchedulerSleepInfo* ssi;
    // qrts_thr_progress_current() cached for one run of handle_aux_work;
    // QRTS_THR_PRGR_WAITING: not read yet.
    QrtsThrPrgrVal current_thr_prgr;
    QrtsThrPrgrVal latest_wakeup;  // value of the last wake-up asked for
    struct {
        QrtsThrPrgrVal thr_prgr;  // cleaning the misc queue waits for it
    } misc;
    QrtsThrPrgrVal dd_thr_prgr;          // delayed deallocation waits for it
    QrtsThrPrgrVal cncld_tmrs_thr_prgr;  // cancelled-timer handling waits for it
    QrtsThrPrgrVal async_ready_thr_prgr; // cleaning the async ready queue waits for it
    QrtsAlcuBlockscanQueue blockscan;     // the allocator block scans of the thread
    struct {
        // Cleanup ops queued up to this value without a wake-up of their own.
        QrtsThrPrgrVal thr_prgr;
        Uint64 size;  // cleanup budget left before a wake-up is asked for
        QrtsThrPrgrLaterOp* first;
        QrtsThrPrgrLaterOp* last;
        Uint count;
    } later_op;
    // A debug wait's second round on this thread (drux/proc/qrts_debug_wait.h):
    // done(arg) runs once none of the awaited flags is set.
    struct {
        Uint32 flags;
        void (*done)(void*);
        void* arg;
    } debug_wait;
    // Normal schedulers only: wake-ups of other threads gathered for a
    // while. due: the reductions count at which they are sent (all ones:
    // none gathered); job_ix: per aux-work index, the position of its job
    // or -1; last: the last job's position, -1 when none.
    struct {
        Uint64 due;
        int* job_ix;
        int last;
        QrtsDelayedAuxWorkWakeupJob* jobs;
    } delayed_wakeup;
};

// The records by aux-work index of the threads that are not schedulers
// (entry 0 the first aux thread, entry i - n extra aux thread i), and the
// misc-work queue of every aux-work index.
extern QrtsAuxWorkData* qrts_aux_thread_aux_work_data;
extern QrtsThrQ* qrts_misc_aux_work_queues;

// The async thread pool's side of a normal scheduler's aux work (filled by
// start-up from drux/port/qrts_async.h; null without a pool): check runs
// the ready callbacks of at most a batch of finished jobs of scheduler no
// (nonzero: more may wait); clean reclaims its ready queue's elements (0
// clean, 1 call again, 2 wait until thread progress reaches *wait_for).
struct QrtsAsyncReadyHooks {
    int (*check)(int no);
    int (*clean)(int no, QrtsThrPrgrVal* wait_for);
};
extern QrtsAsyncReadyHooks qrts_async_ready_hooks;
// The notify callback of scheduler no's ready queue (arg: the number):
// sets its ASYNC_READY flag and wakes it.
void qrts_notify_check_async_ready_queue(void* arg);

// Start-up, with the scheduler records: the records of the aux threads, the
// misc queues and each normal scheduler's aux-work data.
void qrts_init_aux_work(void);
// Fills awdp for aux-work index ix; esdp: its normal scheduler, null for an
// aux thread (which gets no delayed-wake-up tables).
void init_aux_work_data(QrtsAuxWorkData* awdp, int ix, QrtsSchedulerData* esdp, QrtsSchedulerSleepInfo* ssi);
// The calling thread's record, or null.
QrtsAuxWorkData* qrts_get_aux_work_data(void);

// Sets flags in the aux-work word of ssi's thread and pokes it when one was
// newly set and it sleeps. Costs one read when they are all set already.
void qrts_set_aux_work_flags_wakeup(QrtsSchedulerSleepInfo* ssi, Uint32 flags);
// Clears the sleep bits of the first aux thread, waking it when it sleeps.
void qrts_aux_thread_poke(void);

// Runs the handlers of the flags in `pending` (a snapshot of the word);
// returns the flags still to be handled soon. waiting: the thread is about
// to sleep.
Uint32 handle_aux_work(QrtsAuxWorkData* awdp, Uint32 pending, int waiting);

// Runs func(arg) once as misc aux work on the thread of aux-work index ix,
// from any thread.
void qrts_schedule_misc_aux_work(int ix, void (*func)(void*), void* arg);
// The same on every normal scheduler numbered min_no to max_no, except the
// calling one when ignore_self is set.
void qrts_schedule_multi_misc_aux_work(int ignore_self, int min_no, int max_no, void (*func)(void*), void* arg);

// Runs func(arg) on the calling normal scheduler once thread progress has
// passed two steps beyond the current value. The cleanup form counts size
// bytes towards the wake-cleanup threshold instead of asking for a wake-up
// of its own. Only normal scheduler threads call them.
void qrts_schedule_thr_prgr_later_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop);
void qrts_schedule_thr_prgr_later_cleanup_op(void (*func)(void*), void* arg, QrtsThrPrgrLaterOp* lop, Uint size);

// Raises the cancelled-timers flag of normal scheduler `no` (gathered as a
// delayed wake-up when the caller is a normal scheduler).
void qrts_notify_canceled_timer(Uint no);

// The aux work the allocators ask for (through drux/mem/qrts_alloc_aux_work.h):
// DD aux work for the thread of instance index ix, a block or a carrier
// having become the last element of one of its delayed-dealloc queues; its
// delayed-dealloc handling run again; and the periodic aux work `type`
// (QRTS_SSI_AUX_WORK_* flags) of that thread turned on or off.
void qrts_alloc_notify_delayed_dealloc(int ix);
void qrts_alloc_ensure_handle_delayed_dealloc_call(int ix);
void qrts_set_aux_work_timeout(int ix, unsigned type, int enable);
// Asks the thread of awdp to run its YIELD aux work (the yielding jobs
// queued on it) again, poking it when it sleeps.
void qrts_more_yield_aux_work(QrtsAuxWorkData* awdp);

// The periodic aux work (qrts_set_aux_work_timeout, drux/mem/): every
// second the flags registered for a thread are posted to it, while any
// thread has some. The record is made before the flags are read, with room
// for no_aux_work_threads threads; scheduler 1 arms the timer when it
// starts.
void qrts_aux_work_timeout_early_init(int no_aux_work_threads);
void qrts_aux_work_timeout_late_init(QrtsSchedulerData* esdp);
