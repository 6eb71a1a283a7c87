// Process settings: process_flag/2 changes one setting of the caller and
// answers its old value; qrts_internal:process_flag/3 changes save_calls of
// a process.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/dist/qrts_dist.h"
#include "drux/gc/qrts_gc.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/num/qrts_big.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/trace/qrts_saved_calls.h"
#include "drux/trace/qrts_trace.h"
#include "drux/trace/qrts_tracer_ref.h"

// What changing sensitivity costs: the rest of a full time slice.
#define SENSITIVE_REDS 4000

static Term boolean(bool b) { return b ? am_true : am_false; }

// A boolean setting kept as one bit of the flags word.
static Term flag_bit(process* p, Uint32 bit, Term value)
{
    if (value != am_true && value != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term old = boolean(p->flags & bit);
    if (value == am_true)
        p->flags |= bit;
    else
        p->flags &= ~bit;
    return old;
}

static Term error_handler(process* p, Term value)
{
    if (!is_atom(value))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // No module stored stands for the default, error_handler itself.
    void* old = qrts_psd_set(p, QRTS_PSD_ERROR_HANDLER, value == am_error_handler ? nullptr : (void*)value);
    return old ? (Term)old : am_error_handler;
}

// The count is 16 bits wide: larger values mean as many as it holds.
static Term fullsweep_after(process* p, Term value)
{
    if (!is_small(value) || signed_val(value) < 0) {
        if (!is_big(value) || big_sign(value))
            return qrts_bif_fail(p, QRTS_FREASON_BADARG);
        value = make_small(0xFFFF);
    }
    Term old = make_small(p->fullsweep_after);
    Sint n = signed_val(value);
    p->fullsweep_after = (Uint16)(n > 0xFFFF ? 0xFFFF : n);
    return old;
}

bool qrts_bif_min_heap_size(Term value, Uint smallest, Uint* size)
{
    if (!is_small(value) || signed_val(value) < 0)
        return false;
    Uint n = (Uint)signed_val(value);
    // No heap grows beyond the table's last size.
    if (n > heap_sizes[num_heap_sizes - 1])
        return false;
    *size = n < smallest ? smallest : qrts_next_heap_size(n, 0);
    return true;
}

static Term min_size(process* p, Uint* field, Uint smallest, Term value)
{
    Uint size;
    if (!qrts_bif_min_heap_size(value, smallest, &size))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Term old = make_small(*field);
    *field = size;
    return old;
}

static Term max_heap_size(process* p, Term value)
{
    Uint size, flags;
    if (!qrts_max_heap_size(value, &size, &flags) || (size != 0 && size < p->min_heap_size))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    QrtsHeapFactory factory;
    qrts_factory_proc_init(&factory, p);
    Term old = qrts_max_heap_size_map(&factory, p->max_heap_size >> 3, p->max_heap_size & 7);
    qrts_factory_close(&factory);
    p->max_heap_size = size << 3 | flags;
    return old;
}

// Binding to scheduler n (0: unbinding). The process moves at once to a
// queue that is not the one of the scheduler running it.
static Term bind_scheduler(process* p, Term value)
{
    if (!is_small(value) || signed_val(value) < 0 || signed_val(value) > qrts_no_schedulers)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint n = signed_val(value);
    // Acquire: the queue named by the word was set up before it was stored.
    Sint word = qthr_atomic_read_acqb(&p->run_queue);
    Term old = make_small((word & 1) ? ((QrtsRunQueue*)(word & ~(Sint)3))->ix + 1 : 0);
    QrtsRunQueue* rq = n ? qrts_schedid2runq((int)n) : nullptr;
    for (;;) {
        // Bit 1 belongs to the queue's owner and stays as it is.
        Sint want = rq ? ((Sint)rq | (word & 2) | 1) : (word & ~(Sint)1);
        // Acquire and release: other schedulers read the word when they
        // migrate work.
        Sint act = qthr_atomic_cmpxchg_mb(&p->run_queue, want, word);
        if (act == word)
            break;
        word = act;
    }
    if (rq && rq != qrts_proc_sched_data(p)->run_queue) {
        qrts_bif_yield_reds(p);
        const Term args[2] = {old, am_scheduler};
        return qrts_bif_trap(p, &bif_return_trap_export, args, 2);
    }
    return old;
}

// Sensitive: no trace event fires for the process; the summary of its
// trace flags is exactly the sensitive bit while it is set.
static Term sensitive(process* p, Term value)
{
    if (value != am_true && value != am_false)
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    const Uint32 others = QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_BTM | QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE;
    qrts_proc_lock(p, others);
    Term old = boolean(p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE);
    qrts_set_trace_sensitive(p, value == am_true);
    qrts_proc_unlock(p, others);
    qrts_charge_reds(p, SENSITIVE_REDS);
    return old;
}

// The save_calls routine of both BIFs, run by p on itself: a new ring of
// Value entries (0: none) in place of the old one. The old ring's length,
// or the non-value for a bad flag or value, with the cause of the badarg
// in *cause (badopt or none); p's failure state is left to the caller, as
// the routine also runs inside p's signal handling. *installed tells
// whether p now keeps a ring where it kept none: it must be switched out
// and in again to run on the save-calls code index.
static Term save_calls_setting(process* p, Term flag, Term value, Term* cause, bool* installed)
{
    *installed = false;
    if (flag != am_save_calls) {
        *cause = am_badopt;
        return THE_NON_VALUE;
    }
    if (!is_small(value) || signed_val(value) < 0 || signed_val(value) > QRTS_MAX_SAVE_CALLS) {
        *cause = am_none;
        return THE_NON_VALUE;
    }
    const bool had = qrts_has_saved_calls(p);
    Uint old = qrts_set_saved_calls(p, (Uint)signed_val(value));
    *installed = !had && signed_val(value) > 0;
    return make_small((Sint)old);
}

// The routine's answer old to p, run on itself: a p that now keeps a ring
// yields first, to come back on the save-calls code index.
static Term save_calls_answer(process* p, Term old, bool installed)
{
    if (!installed)
        return old;
    qrts_bif_yield_reds(p);
    const Term args[2] = {old, am_save_calls};
    return qrts_bif_trap(p, &bif_return_trap_export, args, 2);
}

// monitor_nodes and {monitor_nodes, Options}: the earlier count of the
// caller's subscriptions with these options.
static Term monitor_nodes(process* p, Term value, Term options)
{
    Term old = qrts_monitor_nodes(p, value, options);
    return is_non_value(old) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : old;
}

Term process_flag_2(process* p, Term* args, QrtsCodePtr I)
{
    Term flag = args[0], value = args[1];
    switch (flag) {
    case am_trap_exit:
        return flag_bit(p, F_TRAPS_EXITS, value);
    case am_async_dist:
        return flag_bit(p, F_ASYNC_DIST_SEND, value);
    case am_error_handler:
        return error_handler(p, value);
    case am_fullsweep_after:
        return fullsweep_after(p, value);
    case am_min_heap_size:
        return min_size(p, &p->min_heap_size, H_MIN_SIZE, value);
    case am_min_bin_vheap_size:
        return min_size(p, &p->min_bin_vheap_size, BIN_VH_MIN_SIZE, value);
    case am_max_heap_size:
        return max_heap_size(p, value);
    case am_message_queue_data: {
        Term old = qrts_change_message_queue_management(p, value);
        return is_non_value(old) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : old;
    }
    case am_priority: {
        Term old = qrts_set_process_priority(p, value);
        return is_non_value(old) ? qrts_bif_fail(p, QRTS_FREASON_BADARG) : old;
    }
    case am_monitor_nodes:
        return monitor_nodes(p, value, NIL);
    case am_scheduler:
        return bind_scheduler(p, value);
    case am_sensitive:
        return sensitive(p, value);
    case am_save_calls: {
        bool installed;
        Term cause;
        Term old = save_calls_setting(p, flag, value, &cause, &installed);
        return is_non_value(old) ? qrts_bif_badarg_cause(p, cause) : save_calls_answer(p, old, installed);
    }
    default:
        if (is_tuple_arity(flag, 2) && tuple_val(flag)[1] == am_monitor_nodes)
            return monitor_nodes(p, value, tuple_val(flag)[2]);
        return qrts_bif_badarg_cause(p, am_badopt);
    }
}

// The arguments of process_flag/3 as the target's procedure call takes
// them. Only immediate terms can be valid: any other is replaced by NIL,
// which the routine refuses as it would the term.
struct ProcessFlagArgs {
    Term flag;
    Term value;
};

// The save_calls routine run by the target: the old length or the atom
// badarg; the target yields at once when it now keeps a ring.
static Term process_flag_rpc(process* p, void* arg, int* redsp, HeapFragment** bpp)
{
    ProcessFlagArgs* a = (ProcessFlagArgs*)arg;
    bool installed = false;
    Term old = am_badarg;
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_EXITING)) {
        Term cause;
        old = save_calls_setting(p, a->flag, a->value, &cause, &installed);
        if (is_non_value(old))
            old = am_badarg;
    }
    qrts_free(QRTS_ALC_T_PROCESS_FLAG_3_ARGUMENTS, a);
    *redsp = installed ? -1 : 1;
    return old;
}

// qrts_internal:process_flag(Pid, save_calls, N): for the caller itself the
// answer is the old length or the atom badarg; another local process is
// asked through a procedure call whose reply, {Ref, Answer}, comes later:
// the answer is Ref then (badtype when the process is gone).
Term qrts_internal_process_flag_3(process* p, Term* args, QrtsCodePtr I)
{
    Term pid = args[0], flag = args[1], value = args[2];
    if (pid == p->id) {
        bool installed;
        Term cause;
        Term old = save_calls_setting(p, flag, value, &cause, &installed);
        return is_non_value(old) ? am_badarg : save_calls_answer(p, old, installed);
    }
    if (!is_internal_pid(pid))
        return am_badtype;
    ProcessFlagArgs* a =
        (ProcessFlagArgs*)qrts_alloc(QRTS_ALC_T_PROCESS_FLAG_3_ARGUMENTS, sizeof(ProcessFlagArgs));
    a->flag = is_immed(flag) ? flag : NIL;
    a->value = is_immed(value) ? value : NIL;
    Term ref = qrts_proc_sig_send_rpc_request(p, pid, 1, process_flag_rpc, a);
    if (is_non_value(ref)) {
        qrts_free(QRTS_ALC_T_PROCESS_FLAG_3_ARGUMENTS, a);
        return am_badtype;
    }
    return ref;
}
