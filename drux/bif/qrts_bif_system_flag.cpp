// system_flag(Flag, Value): changes one system setting and answers its old
// value. A change that is not one atomic word is made with thread progress
// blocked, after the caller's main lock is released, so that no scheduler
// reads half of it.
//
// Some settings belong to services this runtime does not have yet and fail
// the caller with notsup: the outstanding-system-requests limit (the code
// loader's system processes), and the processor topology and scheduler
// binding, which this system cannot change at run time.
#include "base/qrts_printf.h"
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/db/qrts_db.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/num/qrts_big.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_msacc.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/thr/qrts_thr_progress.h"
#include "drux/trace/qrts_sys_msg.h"
#include "drux/tracing/qrts_seq_trace.h"
#include "sys/posix/qrts_exit.h"

#define MAX_BACKTRACE_DEPTH 64
#define MAX_FULLSWEEP_AFTER 65535

// The microstate-accounting state as last set through system_flag: 1 on.
// Swapped atomically by the flag, which then asks the threads to follow.
static qthr_atomic32 qrts_bif_msacc_state;

void qrts_init_system_flag(void)
{
    // No barrier: start-up, before any process runs.
    qthr_atomic32_init(&qrts_bif_msacc_state, qthr_atomic32_read(&qrts_msacc_enabled));
}

static Term boolean(bool b) { return b ? am_true : am_false; }

// Runs change with the caller's main lock released and thread progress
// blocked.
template <typename F>
static void blocked(process* p, F change)
{
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_thr_progress_block();
    change();
    qrts_thr_progress_unblock();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
}

// A non-negative integer, any bignum meaning as much as limit allows;
// false for anything else.
static bool clamped(Term value, Uint limit, Uint* out)
{
    if (is_small(value) && signed_val(value) >= 0) {
        *out = (Uint)signed_val(value) < limit ? (Uint)signed_val(value) : limit;
        return true;
    }
    if (is_big(value) && !big_sign(value)) {
        *out = limit;
        return true;
    }
    return false;
}

// The deprecation warning of a flag, to the logger with the caller's group
// leader.
static void deprecated(process* p, const char* text)
{
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "%s", text);
    qrts_send_warning_to_logger(p->group_leader, ds);
}

// Yields and traps to ep with (a, b), so that the call answers once the
// process runs again (bif_return_trap) or runs again itself.
static Term yield_to(process* p, const export_* ep, Term a, Term b)
{
    qrts_bif_yield_reds(p);
    const Term args[2] = {a, b};
    return qrts_bif_trap(p, ep, args, 2);
}

static Term schedulers_online(process* p, Term* args, int dirty_only)
{
    if (!is_small(args[1]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint old;
    switch (qrts_set_schedulers_online(p, QRTS_PROC_LOCK_MAIN, signed_val(args[1]), &old, dirty_only)) {
    case QRTS_SCHDLR_SSPND_DONE:
        return make_small(old);
    case QRTS_SCHDLR_SSPND_YIELD_RESTART:
        return yield_to(p, &bif_trap_exports__[BIF_quimbo_system_flag_2], args[0], args[1]);
    case QRTS_SCHDLR_SSPND_YIELD_DONE:
        return yield_to(p, &bif_return_trap_export, make_small(old), args[0]);
    case QRTS_SCHDLR_SSPND_EINVAL:
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    default:
        return qrts_bif_fail(p, QRTS_FREASON_INTERNAL_ERROR);
    }
}

static Term multi_scheduling(process* p, Term* args)
{
    Term v = args[1];
    int on = v == am_block || v == am_block_normal;
    int normal = v == am_block_normal || v == am_unblock_normal;
    if (!on && !normal && v != am_unblock)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    switch (qrts_block_multi_scheduling(p, QRTS_PROC_LOCK_MAIN, on, normal, 0)) {
    case QRTS_SCHDLR_SSPND_DONE_MSCHED_BLOCKED:
        return am_blocked;
    case QRTS_SCHDLR_SSPND_DONE_NMSCHED_BLOCKED:
        return am_blocked_normal;
    case QRTS_SCHDLR_SSPND_DONE:
        return am_enabled;
    case QRTS_SCHDLR_SSPND_YIELD_DONE_MSCHED_BLOCKED:
        return yield_to(p, &bif_return_trap_export, am_blocked, am_multi_scheduling);
    case QRTS_SCHDLR_SSPND_YIELD_DONE_NMSCHED_BLOCKED:
        return yield_to(p, &bif_return_trap_export, am_blocked_normal, am_multi_scheduling);
    case QRTS_SCHDLR_SSPND_YIELD_DONE:
        return yield_to(p, &bif_return_trap_export, am_enabled, am_multi_scheduling);
    case QRTS_SCHDLR_SSPND_YIELD_RESTART:
        return yield_to(p, &bif_trap_exports__[BIF_quimbo_system_flag_2], args[0], args[1]);
    case QRTS_SCHDLR_SSPND_EINVAL:
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    default:
        return qrts_bif_fail(p, QRTS_FREASON_INTERNAL_ERROR);
    }
}

static Term microstate_accounting(process* p, Term value)
{
    int action;
    Term old;
    if (value == am_reset) {
        action = QRTS_MSACC_RESET;
        // No barrier: the requests carry the change to the threads.
        old = boolean(qthr_atomic32_read(&qrts_bif_msacc_state));
    } else if (value == am_true || value == am_false) {
        action = value == am_true ? QRTS_MSACC_ON : QRTS_MSACC_OFF;
        old = boolean(qthr_atomic32_xchg(&qrts_bif_msacc_state, action == QRTS_MSACC_ON));
    } else {
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    Term threads;
    Term ref = qrts_msacc_request(p, action, &threads);
    if (is_non_value(ref))
        return old;
    const Term args[3] = {ref, old, threads};
    return qrts_bif_trap(p, await_msacc_modifications_trap, args, 3);
}

// Every process's sequential-trace state is cleared, with its queued
// messages' tokens.
static void reset_seq_trace(void)
{
    for (Uint ix = 0; ix < qrts_ptab_max(&qrts_proc); ix++) {
        QrtsPTabElement* el = qrts_ptab_pix2intptr_acqb(&qrts_proc, ix);
        if (!el || el == qrts_proc.fixed.invalid_element)
            continue;
        process* rp = (process*)el;
        rp->seq_serial_clock = 0;
        rp->seq_last_count = 0;
        rp->seq_token = NIL;
        qrts_proc_lock(rp, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ);
        qrts_proc_sig_clear_seq_trace_tokens(rp);
        qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN | QRTS_PROC_LOCK_MSGQ);
    }
}

static Term max_heap_size(process* p, Term value)
{
    Uint size, flags;
    if (!qrts_max_heap_size(value, &size, &flags) || (size != 0 && size < H_MIN_SIZE))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, p);
    Term old = qrts_max_heap_size_map(&factory, H_MAX_SIZE, H_MAX_FLAGS);
    qrts_factory_close(&factory);
    blocked(p, [&] {
        H_MAX_SIZE = size;
        H_MAX_FLAGS = flags;
    });
    return old;
}

// The default minimum size of new processes' heaps (or binary virtual
// heaps) in *setting.
static Term min_size(process* p, Uint* setting, Term value)
{
    Uint size;
    if (!qrts_bif_min_heap_size(value, 0, &size))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term old = make_small((Sint)*setting);
    blocked(p, [&] { *setting = size; });
    return old;
}

static Term time_offset(process* p, Term value)
{
    if (value != qrts_am_finalize)
        return qrts_bif_badarg_cause(p, am_badopt);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    int state = qrts_finalize_time_offset();
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    return qrts_time_offset_state_atom(state);
}

Term qrts_time_offset_state_atom(int state)
{
    switch (state) {
    case 0:
        return qrts_am_preliminary;
    case 1:
        return qrts_am_final;
    case 2:
        return qrts_am_volatile_;
    default:
        QRTS_INTERNAL_ERROR("Invalid time offset state");
    }
}

static Term scheduling_statistics(process* p, Term value)
{
    int what;
    if (value == qrts_am_disable)
        what = QRTS_SCHED_STAT_MODIFY_DISABLE;
    else if (value == qrts_am_enable)
        what = QRTS_SCHED_STAT_MODIFY_ENABLE;
    else if (value == am_clear)
        what = QRTS_SCHED_STAT_MODIFY_CLEAR;
    else
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    qrts_sched_stat_modify(what);
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    return am_true;
}

Term system_flag_2(process* p, Term* args, QrtsCodePtr I)
{
    Term flag = args[0], value = args[1];
    Uint n;
    switch (flag) {
    case am_backtrace_depth: {
        if (!clamped(value, MAX_BACKTRACE_DEPTH, &n))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // Relaxed: exceptions on other schedulers read one whole word, old or new.
        return make_small(__atomic_exchange_n(&qrts_backtrace_depth, (int)n, __ATOMIC_RELAXED));
    }
    case am_fullsweep_after:
        if (!clamped(value, MAX_FULLSWEEP_AFTER, &n))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        // Relaxed: new processes read one whole word, old or new.
        return make_small(__atomic_exchange_n(&qrts_max_gen_gcs, (Uint32)n, __ATOMIC_RELAXED));
    case am_min_heap_size:
        return min_size(p, &H_MIN_SIZE, value);
    case am_min_bin_vheap_size:
        return min_size(p, &BIN_VH_MIN_SIZE, value);
    case am_max_heap_size:
        return max_heap_size(p, value);
    case am_schedulers_online:
        return schedulers_online(p, args, 0);
    case am_dirty_cpu_schedulers_online:
        return schedulers_online(p, args, 1);
    case am_multi_scheduling:
        return multi_scheduling(p, args);
    case am_reset_seq_trace:
        blocked(p, reset_seq_trace);
        return am_true;
    case am_debug_flags:
        return am_true;
    case am_scheduler_wall_time:
        if (value != am_true && value != am_false)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        return qrts_bif_trap(p, system_flag_scheduler_wall_time_trap, &value, 1);
    case am_time_offset:
        return time_offset(p, value);
    case am_microstate_accounting:
        return microstate_accounting(p, value);
    case am_sequential_tracer: {
        Term old = qrts_set_system_seq_tracer(p, value);
        return old == THE_NON_VALUE ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : old;
    }
    case am_trace_control_word:
        // An integer of 32 bits without sign.
        if (!is_small(value) || signed_val(value) < 0 || signed_val(value) > (Sint)0xFFFFFFFF)
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        return make_small((Sint)db_set_trace_control_word((Uint32)signed_val(value)));
    case am_outstanding_system_requests_limit:
        return qrts_bif_fail(p, QRTS_FREASON_NOTSUP);
    default:
        break;
    }
    // The flags whose atoms are not built in.
    if (flag == qrts_am_scheduling_statistics)
        return scheduling_statistics(p, value);
    if (flag == qrts_am_cpu_topology) {
        deprecated(p, "A call to quimbo:system_flag(cpu_topology, _) was made.\n"
                      "The cpu_topology argument is deprecated and scheduled\n"
                      "for removal in Quimbo/KIV 18. For more information\n"
                      "see the quimbo:system_flag/2 documentation.\n");
        return qrts_bif_trap(p, set_cpu_topology_trap, &value, 1);
    }
    if (flag == qrts_am_scheduler_bind_type) {
        deprecated(p, "A call to quimbo:system_flag(scheduler_bind_type, _) was\n"
                      "made. The scheduler_bind_type argument is deprecated and\n"
                      "scheduled for removal in Quimbo/KIV 18. For more\n"
                      "information see the quimbo:system_flag/2 documentation.\n");
        return qrts_bind_schedulers(p, value);
    }
    if (flag == qrts_am_qrts_alloc)
        return qrts_alloc_set_dyn_param(p, value);
    if (flag == qrts_am_system_logger) {
        Term old = qrts_set_system_logger(value);
        return old == THE_NON_VALUE ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : old;
    }
    if (flag == qrts_am_internal_cpu_topology) {
        Term previous = qrts_set_cpu_topology(p, value);
        return previous ? previous : qrts_bif_fail(p, QRTS_FREASON_BADARG);
    }
    return qrts_bif_badarg_cause(p, am_badopt);
}
