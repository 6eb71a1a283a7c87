// The threads that run processes, aux work and polling, and their start.
//
// Each thread prepares itself (its event, thread progress, its sleep record,
// allocator instances) and then loops for the life of the runtime: normal
// schedulers in process_main, dirty schedulers in qrts_dirty_process_main,
// aux threads and poll threads in loops of their own below.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "drux/mem/qrts_alloc.h"
#include "drux/mem/qrts_alloc_config.h"
#include "drux/mem/qrts_alloc_thr.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_engine.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/proc/qrts_timer_wheel.h"
#include "drux/trace/qrts_sys_msg.h"
#include "sys/common/qrts_check_io.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_signals.h"

// The thread's event, prepared for timed waits, kept in its sleep record.
static void store_event(QrtsSchedulerSleepInfo* ssi, bool timed)
{
    qthr_ts_event* tse = qthr_get_ts_event();
    if (timed) {
        int res = qthr_event_prepare_timed(&tse->event);
        if (res != 0)
            qrts_thr_fatal_error(res, "prepare timed");
    }
    ssi->event = tse;
    qthr_leave_ts_event(tse);
}

void qrts_alloc_register_scheduler(QrtsSchedulerData* esdp)
{
    if (esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        qrts_alloc_bind_thread(&esdp->alloc_data, (int)esdp->no, 1, 1);
        return;
    }
    const int d = qrts_no_dirty_alloc_instances;
    int ix = d ? qrts_no_schedulers + 1 + (int)((esdp->no - 1) % (Uint)d) : 0;
    qrts_alloc_bind_thread(&esdp->alloc_data, ix, 0, 0);
}

void qrts_sched_thread_init(QrtsSchedulerData* esdp)
{
    QrtsSchedulerSleepInfo* ssi = esdp->ssi;
    qrts_sys_scheduler_init();
    qrts_sched_init_time_sup(esdp);
    if (esdp->no == 1)
        qrts_aux_work_timeout_late_init(esdp);
    // No barrier: the owner's own flag, read by others as a hint.
    qthr_atomic32_read_bor(&esdp->run_queue->flags, (Sint32)QRTS_RUNQ_FLG_EXEC);
    store_event(ssi, true);
    qrts_msacc_init_thread("scheduler", (int)esdp->no, 1);
    QrtsThrPrgrCallbacks callbacks = qrts_sched_thr_prgr_callbacks(ssi);
    qrts_thr_progress_register_managed_thread(esdp, &callbacks, 0, 0);
    if (qrts_check_io_have_sched_pollset)
        ssi->psi = qrts_create_pollset_thread(-1, nullptr);
    qrts_set_scheduler_data(esdp);
    qrts_alloc_register_delayed_dealloc_handler_thread(&esdp->aux_work_data.alloc_data, (int)esdp->no);
    qrts_proc_lock_prepare_proc_lock_waiter();
    qrts_sched_init_check_cpu_bind(esdp);
}

void (*qrts_sched_process_entry)(QrtsSchedulerData* esdp) QRTS_LOW_WRITE = process_main;

static void* sched_thread_func(void* vesdp)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)vesdp;
    qrts_sched_thread_init(esdp);
    qrts_sched_process_entry(esdp);
    qrts_exit(QRTS_EXIT_ABORT, "Scheduler thread number %lu terminated\n", (unsigned long)esdp->no);
}

static void* sched_dirty_thread_func(void* vesdp)
{
    QrtsSchedulerData* esdp = (QrtsSchedulerData*)vesdp;
    qrts_sys_scheduler_init();
    store_event(esdp->ssi, false);
    esdp->term.thr_id += (Uint32)(qrts_no_schedulers +
                             (esdp->type == QRTS_SCHED_TYPE_DIRTY_IO ? qrts_no_dirty_cpu_schedulers : 0));
    qrts_msacc_init_thread(esdp->type == QRTS_SCHED_TYPE_DIRTY_IO ? "dirty_io_scheduler" : "dirty_cpu_scheduler",
                           (int)esdp->dirty_no, 0);
    QrtsThrPrgrCallbacks callbacks = qrts_sched_thr_prgr_callbacks(esdp->ssi);
    callbacks.prepare_wait = callbacks.wait = callbacks.finalize_wait = nullptr;
    qrts_thr_progress_register_unmanaged_thread(&callbacks);
    qrts_set_scheduler_data(esdp);
    qrts_alloc_register_scheduler(esdp);
    qrts_proc_lock_prepare_proc_lock_waiter();
    record_dirty_working(esdp, 1);
    qrts_dirty_process_main(esdp);
}

// Sets SLEEPING|WAITING (keeping MSB_EXEC) unless SUSPENDED is set; the
// thread's time counts as other until it works or sleeps.
static void aux_thread_set_waiting(QrtsSchedulerSleepInfo* ssi)
{
    qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER);
    // Acquire: as every read of the sleep flags.
    Uint32 old = (Uint32)qthr_atomic32_read_acqb(&ssi->flags);
    for (;;) {
        if (old & QRTS_SSI_FLG_SUSPENDED)
            return;
        Uint32 want = QRTS_SSI_FLG_SLEEPING | QRTS_SSI_FLG_WAITING | (old & QRTS_SSI_FLG_MSB_EXEC);
        // Full barrier: set before the aux-work word is read again.
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg_mb(&ssi->flags, (Sint32)want, (Sint32)old);
        if (act == old)
            return;
        old = act;
    }
}

static void* aux_thread_func(void* vix)
{
    int ix = (int)(UWord)vix;
    QrtsSchedulerSleepInfo* ssi = &qrts_aux_work_sleep_info[ix];
    store_event(ssi, false);
    qrts_msacc_init_thread("aux", ix == 0 ? 1 : ix - qrts_no_schedulers + 1, 1);
    QrtsAuxWorkData* awdp = &qrts_aux_thread_aux_work_data[ix == 0 ? 0 : ix - qrts_no_schedulers];
    qrts_alloc_register_delayed_dealloc_handler_thread(&awdp->alloc_data, ix);
    QrtsThrPrgrCallbacks callbacks = qrts_sched_thr_prgr_callbacks(ssi);
    QrtsThrPrgrData* tpd = qrts_thr_progress_register_managed_thread(nullptr, &callbacks, 1, 0);
    if (ix == 0)
        ssi->psi = qrts_create_pollset_thread(qrts_check_io_have_sched_pollset ? -2 : -1, tpd);
    aux_thread_set_waiting(ssi);
    bool active = true;
    for (;;) {
        // No barrier: the full barrier of setting the sleep flags came first.
        Uint32 aux = (Uint32)qthr_atomic32_read(&ssi->aux_work);
        if (aux) {
            if (!active) {
                qrts_thr_progress_active(tpd, 1);
                active = true;
            }
            aux = handle_aux_work(awdp, aux, 1);
            if (aux) {
                if (qrts_thr_progress_update(tpd))
                    qrts_thr_progress_leader_update(tpd);
                aux_thread_set_waiting(ssi);
                continue;
            }
        }
        if (active) {
            qrts_thr_progress_active(tpd, 0);
            active = false;
        }
        // Every aux thread spins waiting in thread progress: a spinning
        // thread that had confirmed the current value without waiting would
        // hold the next step back for the whole spin, and the schedulers
        // sleeping with wake-ups pending would then keep waking themselves
        // to lead a step that cannot complete.
        qrts_thr_progress_prepare_wait(tpd);
        Uint32 flags = spin_wait(ssi, qrts_sched_busy_wait[QRTS_SCHED_TYPE_NORMAL].first_pass_spins.load(
                                          std::memory_order_relaxed));
        if (ix == 0) {
            // The poll handles what it gets (it allocates, sends), so it
            // confirms again first and waits in thread progress only around
            // the kernel call.
            qrts_thr_progress_finalize_wait(tpd);
            if (flags & QRTS_SSI_FLG_SLEEPING) {
                flags = set_sleep_type(ssi, QRTS_SSI_FLG_POLL_SLEEPING);
                if (flags & QRTS_SSI_FLG_SLEEPING)
                    qrts_check_io(ssi->psi, QRTS_POLL_NO_TIMEOUT, 0);
            }
        } else {
            if (flags & QRTS_SSI_FLG_SLEEPING) {
                flags = set_sleep_type(ssi, QRTS_SSI_FLG_TSE_SLEEPING);
                if (flags & QRTS_SSI_FLG_SLEEPING) {
                    qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
                    while (qthr_event_wait(&ssi->event->event) == EINTR) {
                    }
                    qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER);
                }
                qthr_leave_ts_event(ssi->event);
            }
            qrts_thr_progress_finalize_wait(tpd);
        }
        aux_thread_set_waiting(ssi);
    }
}

// A poll thread's record: thread progress parks it on the condition while
// it confirms nothing.
struct QRTS_CACHE_ALIGNED QrtsPollThreadData {
    qthr_mutex mtx;
    qthr_cond cnd;
    qthr_atomic32 blocked;
    int index;
};

static void poll_thread_wakeup(void* arg)
{
    QrtsPollThreadData* ptd = (QrtsPollThreadData*)arg;
    qthr_mutex_lock(&ptd->mtx);
    // No barrier: the mutex orders the flag.
    qthr_atomic32_set(&ptd->blocked, 0);
    qthr_cond_signal(&ptd->cnd);
    qthr_mutex_unlock(&ptd->mtx);
}

static void poll_thread_prepare_wait(void* arg)
{
    // Full barrier: set before thread progress looks again.
    qthr_atomic32_set_mb(&((QrtsPollThreadData*)arg)->blocked, 1);
}

static void poll_thread_wait(void* arg)
{
    QrtsPollThreadData* ptd = (QrtsPollThreadData*)arg;
    qthr_mutex_lock(&ptd->mtx);
    // No barrier: read under the mutex.
    while (qthr_atomic32_read(&ptd->blocked)) {
        QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
        qthr_cond_wait(&ptd->cnd, &ptd->mtx);
        qrts_msacc_set_state(prev);
    }
    qthr_mutex_unlock(&ptd->mtx);
}

static void poll_thread_finalize_wait(void*) {}

static void* poll_thread_func(void* vptd)
{
    QrtsPollThreadData* ptd = (QrtsPollThreadData*)vptd;
    qrts_msacc_init_thread("poll", ptd->index, 0);
    QrtsThrPrgrCallbacks callbacks = {ptd, poll_thread_wakeup, poll_thread_prepare_wait, poll_thread_wait,
                                      poll_thread_finalize_wait};
    QrtsThrPrgrData* tpd = qrts_thr_progress_register_managed_thread(nullptr, &callbacks, 0, 1);
    QrtsPollThreadState* psi = qrts_create_pollset_thread(ptd->index, tpd);
    qrts_msacc_set_state(QRTS_MSACC_STATE_OTHER);
    for (;;) {
        qrts_check_io_interrupt(psi, 0);
        qrts_check_io(psi, QRTS_POLL_NO_TIMEOUT, 1);
    }
}

static void* runq_supervisor_func(void*)
{
    for (;;) {
        usleep((useconds_t)(qrts_runq_supervision_interval * 1000));
        for (;;) {
            // No barriers: hints; the queues' mutexes order the rest.
            int empty = qthr_atomic32_read(&qrts_no_empty_run_queues);
            int active = qthr_atomic32_read(&qrts_no_active_online_run_queues) & 0xffff;
            if (empty > 0 && empty < active)
                break;
            qthr_event_reset(&qrts_runq_supervisor.event);
            // Full barrier: the flag is seen by those who change the counts.
            qthr_atomic32_set_mb(&qrts_runq_supervisor.sleeping, 1);
            empty = qthr_atomic32_read(&qrts_no_empty_run_queues);
            active = qthr_atomic32_read(&qrts_no_active_online_run_queues) & 0xffff;
            if (!(empty > 0 && empty < active))
                qthr_event_wait(&qrts_runq_supervisor.event);
            qthr_atomic32_set_mb(&qrts_runq_supervisor.sleeping, 0);  // full barrier: as above
        }
        int active = qthr_atomic32_read(&qrts_no_active_online_run_queues) & 0xffff;  // no barrier: a hint
        for (int ix = 0; ix < active; ix++) {
            QrtsRunQueue* rq = &qrts_aligned_run_queues[ix];
            if (!(qrts_runq_flags(rq) & QRTS_RUNQ_FLG_NONEMPTY))
                continue;
            qrts_runq_lock(rq);
            if (rq->len != 0)
                wake_scheduler_on_empty_runq(rq);
            qrts_runq_unlock(rq);
        }
    }
}

static void thread_failed(const char* format, int no, int res)
{
    qrts_exit(QRTS_EXIT_ABORT, format, no, res);
}

int qrts_sched_managed_threads(int schedulers)
{
    return schedulers + qrts_no_dirty_alloc_instances + 1 + qrts_no_poll_threads;
}

void qrts_start_schedulers(void)
{
    qrts_start_sys_msg_dispatcher();
    qthr_thr_opts opts = QTHR_THR_OPTS_DEFAULT_INITER;
    opts.detached = 1;
    // Names fit the thread library's 15 characters for up to 1024 threads
    // of a kind; the buffer is larger only for the compiler's sake.
    char name[32];
    opts.name = name;
    qthr_tid tid;

    if (qrts_runq_supervision_interval) {
        if (qthr_event_init(&qrts_runq_supervisor.event) != 0)
            qrts_exit(QRTS_EXIT_ABORT, "Failed to create run-queue supervision event\n");
        opts.suggested_stack_size = 16;
        snprintf(name, sizeof name, "qrts_runq_sup");
        int res = qthr_thr_create(&tid, runq_supervisor_func, nullptr, &opts);
        if (res != 0)
            qrts_exit(QRTS_EXIT_ABORT, "Failed to create run-queue supervision thread, error = %d\n", res);
    }

    opts.suggested_stack_size = qrts_sched_thread_suggested_stack_size;
    for (int ix = 0; ix < qrts_no_schedulers; ix++) {
        QrtsSchedulerData* esdp = &qrts_aligned_scheduler_data[ix];
        snprintf(name, sizeof name, "qrts_sched_%d", ix + 1);
        int res = qthr_thr_create(&esdp->tid, sched_thread_func, esdp, &opts);
        if (res != 0)
            thread_failed("Failed to create scheduler thread %d, error = %d\n", ix, res);
    }
    qthr_full_barrier();

    // The aux and poll threads keep the stack size set last.
    const struct {
        QrtsSchedulerData* data;
        int count;
        int stack_size;
        const char* name;
        const char* failure;
    } dirty[] = {
        {qrts_aligned_dirty_cpu_scheduler_data, qrts_no_dirty_cpu_schedulers,
         qrts_dcpu_sched_thread_suggested_stack_size, "qrts_dcpus_%d",
         "Failed to create dirty cpu scheduler thread %d, error = %d\n"},
        {qrts_aligned_dirty_io_scheduler_data, qrts_no_dirty_io_schedulers, qrts_dio_sched_thread_suggested_stack_size,
         "qrts_dios_%d", "Failed to create dirty io scheduler thread %d, error = %d\n"},
    };
    for (const auto& kind : dirty) {
        if (kind.count)
            opts.suggested_stack_size = kind.stack_size;
        for (int ix = 0; ix < kind.count; ix++) {
            snprintf(name, sizeof name, kind.name, ix + 1);
            int res = qthr_thr_create(&kind.data[ix].tid, sched_dirty_thread_func, &kind.data[ix], &opts);
            if (res != 0)
                thread_failed(kind.failure, ix, res);
        }
    }

    for (int ix = 0; ix < qrts_no_aux_work_threads; ix = ix == 0 ? qrts_no_schedulers + 1 : ix + 1) {
        snprintf(name, sizeof name, "qrts_aux_%d", ix == 0 ? 1 : ix - qrts_no_schedulers + 1);
        int res = qthr_thr_create(&tid, aux_thread_func, (void*)(UWord)ix, &opts);
        if (res != 0)
            thread_failed("Failed to create aux thread %d, error = %d\n", ix, res);
    }

    for (int k = 0; k < qrts_no_poll_threads; k++) {
        QrtsPollThreadData* ptd = (QrtsPollThreadData*)qrts_alloc_permanent_cache_aligned(
            QRTS_ALC_T_BLOCK_POLL_THREAD_DATA, sizeof(QrtsPollThreadData));
        const qthr_mutex_opt mopt = {QTHR_LOCK_RANK_POLL_THREAD_WAIT, (Uint32)k};
        int res = qthr_mutex_init_opt(&ptd->mtx, &mopt);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize mutex");
        res = qthr_cond_init(&ptd->cnd);
        if (res != 0)
            qrts_thr_fatal_error(res, "initialize condition variable");
        qthr_atomic32_init(&ptd->blocked, 0);  // no barrier: before the thread exists
        ptd->index = k;
        snprintf(name, sizeof name, "qrts_poll_%d", k);
        if (qthr_thr_create(&tid, poll_thread_func, ptd, &opts) != 0)
            qrts_exit(QRTS_EXIT_ABORT, "Failed to create poll thread\n");
    }
}
