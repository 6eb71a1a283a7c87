// Halt hooks and the NIF library options (see qrts_nif_halt.h).
#include "drux/nif/qrts_nif_halt.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <unistd.h>

#include "drux/include/qmb_nif.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_run_queue.h"
#include "sys/posix/qrts_exit.h"

static qthr_mutex on_halt_mtx;
static qmb_module_nif* on_halt_list;  // under on_halt_mtx

// The event of the thread waiting in qrts_nif_wait_calls. Release when set,
// acquire when read: a dirty scheduler that sees the waiter bit then sees
// the published event.
static std::atomic<qthr_ts_event*> halt_waiter{nullptr};

void qrts_nif_halt_init(void)
{
    halt_waiter.store(nullptr, std::memory_order_relaxed);
    int res = qthr_mutex_init(&on_halt_mtx);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    on_halt_list = nullptr;
}

void qrts_nif_sched_init(QrtsSchedulerData* esdp) { qthr_atomic32_init(&esdp->nif_call_state, 0); }

void qrts_nif_on_halt_insert(qmb_module_nif* lib)
{
    qthr_mutex_lock(&on_halt_mtx);
    lib->on_halt_prev = nullptr;
    lib->on_halt_next = on_halt_list;
    if (on_halt_list)
        on_halt_list->on_halt_prev = lib;
    on_halt_list = lib;
    qthr_mutex_unlock(&on_halt_mtx);
}

void qrts_nif_on_halt_remove(qmb_module_nif* lib)
{
    qthr_mutex_lock(&on_halt_mtx);
    // A library taken off by qrts_nif_execute_on_halt has no links and is no
    // longer the head.
    if (lib->on_halt_prev)
        lib->on_halt_prev->on_halt_next = lib->on_halt_next;
    else if (on_halt_list == lib)
        on_halt_list = lib->on_halt_next;
    if (lib->on_halt_next)
        lib->on_halt_next->on_halt_prev = lib->on_halt_prev;
    lib->on_halt_next = lib->on_halt_prev = nullptr;
    lib->on_halt = nullptr;
    lib->flags &= ~QRTS_NIF_LIB_ON_HALT;
    qthr_mutex_unlock(&on_halt_mtx);
}

void qrts_nif_execute_on_halt(void)
{
    qthr_mutex_lock(&on_halt_mtx);
    qmb_module_nif* lib = on_halt_list;
    on_halt_list = nullptr;
    while (lib) {
        qmb_module_nif* next = lib->on_halt_next;
        lib->on_halt_next = lib->on_halt_prev = nullptr;
        lib->on_halt(lib->priv_data);
        lib = next;
    }
    qthr_mutex_unlock(&on_halt_mtx);
}

// Every dirty scheduler's record, CPU ones first.
template <typename F>
static void for_each_dirty_scheduler(F f)
{
    for (int i = 0; i < qrts_no_dirty_cpu_schedulers; i++)
        f(&qrts_aligned_dirty_cpu_scheduler_data[i]);
    for (int i = 0; i < qrts_no_dirty_io_schedulers; i++)
        f(&qrts_aligned_dirty_io_scheduler_data[i]);
}

void qrts_nif_notify_halt(void)
{
    qrts_nif_execute_on_halt();
    // Full barriers: a scheduler that starts a call after this sees the bit.
    for_each_dirty_scheduler([](QrtsSchedulerData* esdp) {
        qthr_atomic32_read_bor_mb(&esdp->nif_call_state, QRTS_NIF_CALL_STATE_HALTING);
    });
}

void qrts_nif_wait_calls(void)
{
    qthr_ts_event* tse = qthr_get_ts_event();
    halt_waiter.store(tse, std::memory_order_release);
    for_each_dirty_scheduler([tse](QrtsSchedulerData* esdp) {
        // Full barriers: the waiter bit and the running bit are read and
        // written in one order by both sides.
        if (!(qthr_atomic32_read_mb(&esdp->nif_call_state) & QRTS_NIF_CALL_STATE_RUNNING))
            return;
        qthr_atomic32_read_bor_mb(&esdp->nif_call_state, QRTS_NIF_CALL_STATE_WAITER);
        for (;;) {
            qthr_event_reset(&tse->event);
            if (!(qthr_atomic32_read_mb(&esdp->nif_call_state) & QRTS_NIF_CALL_STATE_RUNNING))
                break;
            QrtsMsaccState prev = qrts_msacc_set_state(QRTS_MSACC_STATE_SLEEP);
            // An interrupted wait counts as none: the loop looks again.
            qthr_event_wait(&tse->event);
            qrts_msacc_set_state(prev);
        }
    });
    qthr_leave_ts_event(tse);
}

[[noreturn]] static void park_forever(void)
{
    for (;;)
        usleep(1000 * 1000);
}

void qrts_nif_delay_halt_call_begin(QrtsSchedulerData* esdp)
{
    // Full barrier: pairs with the halt's or of the halting bit.
    if (qthr_atomic32_cmpxchg_mb(&esdp->nif_call_state, QRTS_NIF_CALL_STATE_RUNNING, 0) != 0)
        park_forever();
}

void qrts_nif_delay_halt_call_end(QrtsSchedulerData* esdp)
{
    // Full barrier: pairs with the waiter's reads of the running bit.
    Sint32 prev = qthr_atomic32_read_band_mb(&esdp->nif_call_state, ~(Sint32)QRTS_NIF_CALL_STATE_RUNNING);
    if (!(prev & QRTS_NIF_CALL_STATE_HALTING))
        return;
    if (prev & QRTS_NIF_CALL_STATE_WAITER)
        qthr_event_set(&halt_waiter.load(std::memory_order_acquire)->event);
    park_forever();
}

int qnif_set_option(qnif_environment_t* env, int opt, ...)
{
    if (!env)
        return EINVAL;
    qmb_module_nif* lib = env->mod_nif;
    if (!lib || !(lib->flags & QRTS_NIF_LIB_LOADING))
        return EINVAL;
    va_list ap;
    va_start(ap, opt);
    int res = 0;
    switch (opt) {
    case QMB_NIF_OPT_DELAY_HALT:
        if (lib->flags & QRTS_NIF_LIB_DELAY_HALT)
            res = EINVAL;
        else
            lib->flags |= QRTS_NIF_LIB_DELAY_HALT;
        break;
    case QMB_NIF_OPT_ON_HALT: {
        QmbNifOnHaltCallback* cb = va_arg(ap, QmbNifOnHaltCallback*);
        if ((lib->flags & QRTS_NIF_LIB_ON_HALT) || !cb) {
            res = EINVAL;
        } else {
            lib->flags |= QRTS_NIF_LIB_ON_HALT;
            lib->on_halt = cb;
        }
        break;
    }
    case QMB_NIF_OPT_ON_UNLOAD_THREAD: {
        QmbNifOnUnloadThreadCallback* cb = va_arg(ap, QmbNifOnUnloadThreadCallback*);
        if (lib->on_unload_thread) {
            res = EINVAL;
        } else {
            // A null callback is stored, which leaves none, and refused.
            lib->on_unload_thread = cb;
            res = cb ? 0 : EINVAL;
        }
        break;
    }
    default:
        res = EINVAL;
    }
    va_end(ap);
    return res;
}
