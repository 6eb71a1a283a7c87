// The built-in function table, the trap exports and the core trap functions.
#include "drux/bif/qrts_bif.h"

#include "drux/bif/qrts_bif_atom.h"
#include "drux/bif/qrts_bif_atoms.h"
#include "drux/bif/qrts_bif_binary.h"
#include "drux/bif/qrts_bif_binary_module.h"
#include "drux/bif/qrts_bif_chksum.h"
#include "drux/bif/qrts_bif_dirty.h"
#include "drux/bif/qrts_bif_ext.h"
#include "drux/bif/qrts_bif_filename.h"
#include "drux/bif/qrts_bif_guard.h"
#include "drux/bif/qrts_bif_info.h"
#include "drux/bif/qrts_bif_iolist.h"
#include "drux/bif/qrts_bif_lists.h"
#include "drux/bif/qrts_bif_maps.h"
#include "drux/bif/qrts_bif_os.h"
#include "drux/bif/qrts_bif_process.h"
#include "drux/bif/qrts_bif_re.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/bif/qrts_bif_term.h"
#include "drux/bif/qrts_bif_unicode.h"
#include "drux/bif/qrts_debug_bifs.h"
#include "drux/code/drux_ops.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_export.h"
#include "drux/db/qrts_db_bif.h"
#include "drux/dist/qrts_dist.h"
#include "drux/dist/qrts_node_bifs.h"
#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/load/qrts_persistent_term.h"
#include "drux/load/qrts_purge.h"
#include "drux/num/qrts_arith.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/port/qrts_bif_port.h"
#include "drux/port/qrts_ddll.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_hibernate.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_sched_stats.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/sig/qrts_dirty_signals.h"
#include "drux/sig/qrts_signal_handling.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_dist_flags.h"
#include "drux/term/qrts_map_bifs.h"
#include "drux/term/qrts_ref.h"
#include "drux/term/qrts_unique.h"
#include "drux/tracing/qrts_breakpoints.h"
#include "drux/tracing/qrts_debugger.h"
#include "drux/tracing/qrts_seq_trace.h"
#include "drux/tracing/qrts_sys_monitor_bifs.h"
#include "drux/tracing/qrts_trace_bifs.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// The table

// Generated code names a guard row by its function (its errors and the
// listing find the row's export through it), so every guard row not built
// yet gets a notsup function of its own.
template <int Row>
static Term notsup_guard_row(process* p, Term* args, QrtsCodePtr I)
{
    // Row is not read here. It only makes every instantiation a separate function, while the
    // failure itself is the shared one from qrts_bif_notsup.
    return qrts_bif_notsup(p, args, I);
}

// Chooses a guard row's function at compile time, so the table holds a plain function pointer and
// no test is left for run time.
template <int Row, QrtsBifFunction F>
static consteval QrtsBifFunction guard_row_function()
{
    if constexpr (F == qrts_bif_notsup)
        return notsup_guard_row<Row>;
    else
        return F;
}

// A row's kind, run function and work function by the kind of the list.
#define QRTS_BIF_ROW_LIGHT(id, function) function, function, BIF_KIND_LIGHT
// Both uses give the same template arguments and so the same pointer: a guard row runs its work
// function directly.
#define QRTS_BIF_ROW_GUARD(id, function) \
    guard_row_function<BIF_##id, function>(), guard_row_function<BIF_##id, function>(), BIF_KIND_GUARD
#define QRTS_BIF_ROW_FULL(id, function) function, function, BIF_KIND_FULL
// A dirty row differs from a light one only in its first pointer, a wrapper instantiated for this
// row and scheduler type. The second pointer is still the real work function, and the kind stays
// light.
#define QRTS_BIF_ROW_DIRTY_CPU(id, function) \
    qrts_bif_dirty_wrapper<BIF_##id, QRTS_SCHED_TYPE_DIRTY_CPU>, function, BIF_KIND_LIGHT
#define QRTS_BIF_ROW_DIRTY_IO(id, function) \
    qrts_bif_dirty_wrapper<BIF_##id, QRTS_SCHED_TYPE_DIRTY_IO>, function, BIF_KIND_LIGHT

// Rows stand in the order of QRTS_BIF_LIST, and qrts_bif_fail_as uses one index for both this
// table and bif_trap_exports__. The list must therefore keep the numbering of the BIF_
// identifiers.
const BifEntry bif_table[QRTS_BIF_SIZE] = {
#define QRTS_BIF_X(id, module, name, arity, kind, function) \
    {am_##module, am_##name, arity, QRTS_BIF_ROW_##kind(id, function)},
    QRTS_BIF_LIST(QRTS_BIF_X)
#undef QRTS_BIF_X
};

// Parallel to bif_table: entry n must describe row n, because qrts_bif_fail_as takes a row's
// module, name and arity from here.
export_ bif_trap_exports__[QRTS_BIF_SIZE];

// Looked up by position, counting from 0: badarg is 3, notsup is 17 and badrecord is 20. An atom
// inserted in the middle shifts the meaning of all later indexes, and an initialiser shorter than
// the count would leave zero terms at the end without a compile error.
const Term qrts_error_atom[QRTS_ERROR_ATOM_COUNT] = {
    am_internal_error, am_normal,     am_internal_error, am_badarg,   am_badarith,      am_badmatch,
    am_function_clause, am_case_clause, am_if_clause,    am_undef,    am_badfun,        am_badarity,
    am_timeout_value,  am_noproc,     am_notalive,       am_system_limit, am_try_clause, am_notsup,
    am_badmap,         am_badkey,     am_badrecord,
};

// Position is the exception class: 0 is error, 1 is exit, 2 is throw.
const Term qrts_exception_tag[3] = {am_error, am_exit, am_throw};

Term qrts_bif_notsup(process* p, Term* args, QrtsCodePtr I)
{
    // A failing BIF reports in two parts: the reason is stored in the process, and the non-value
    // returned says that there is no result.
    p->fail_reason = QRTS_FREASON_NOTSUP;
    return THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// Trap exports

void qrts_init_bif_exports(const BifEntry* table, size_t rows, export_* trap_exports)
{
    for (size_t n = 0; n < rows; n++) {
        const BifEntry* entry = &table[n];
        // Checked before the row's export is filled in, so a row with too many arguments is caught
        // at start-up and not at its first call.
        QRTS_ASSERT_ALWAYS(entry->arity <= MAX_BIF_ARITY);
        // The BIF's own export entry (BIF number n, code addresses the
        // export trampoline) is made in the export table beside this, once
        // the code tables exist.
        qrts_init_trap_export(&trap_exports[n], entry->module, entry->name, entry->arity, entry->f);
    }
}

// Makes a failure look as if the BIF of the given row had been called with args, whichever
// function really failed. It leaves p->fail_reason alone, so the reason has to be set beforehand.
Term qrts_bif_fail_as(process* p, QrtsBifIndex row, const Term* args)
{
    // The registers belong to the scheduler that p is running on, so this is only for a process
    // that is being executed.
    Term* x = qrts_proc_sched_data(p)->registers->x_reg_array;
    // The row's arity decides how much is read: for arity 2, args[0] and args[1] go to x[0] and
    // x[1]. args must hold at least that many terms.
    for (Uint i = 0; i < bif_table[row].arity; i++)
        x[i] = args[i];
    // Points into a static table, so the pointer stays valid after this call returns.
    p->current_mfa = &bif_trap_exports__[row].info;
    return THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// The core trap exports

export_ qrts_bif_handle_signals_return_export;
export_ dsend_continue_trap_export;
export_ await_exit_trap_export;

// Returns Result; after a request to block multi-scheduling (Op
// multi_scheduling), the state reached instead.
Term qrts_bif_await_flush(process* c_p, const export_* ep, const Term* args, Uint arity)
{
    // A result of 0 means the flush is complete and the caller may go on. Anything else is a trap
    // or a failure, which the caller must return unchanged.
    QrtsSigPrivQueues* q = &c_p->priv_queues;
    for (;;) {
        // Tested before the reductions, so a flush that is already complete is not put off by
        // another yield.
        if (q->sigq_flags & QRTS_SIGQ_FLUSHED)
            break;
        // The trap calls ep again with the same arguments. The flush flags stay set across the
        // yield, which is how the resumed call knows that its flush is under way.
        if (c_p->reds_left <= 0)
            return qrts_bif_yield_trap(c_p, ep, args, arity);
        Uint32 state = qrts_proc_read_state(c_p);
        int reds = c_p->reds_left;
        qrts_proc_sig_handle_incoming(c_p, &state, &reds, reds, 0);
        // reds went in as the budget and is read back as the cost: 40 charges 40, and a negative
        // value charges nothing. This charge is what brings reds_left down to the yield above.
        qrts_charge_reds(c_p, (Uint)(reds > 0 ? reds : 0));
        if (state & QRTS_PSFLG_EXITING) {
            // Handling signals can itself make the process exit. The catch count is set to -1
            // before failing, so that no open catch is counted for this exit.
            c_p->catch_count = -1;
            return qrts_bif_fail(c_p, QRTS_FREASON_EXITED);
        }
    }
    // Both flags must go, or the next flush would be taken for one already started and never be
    // set up. Garbage collection is turned on again only on this finished path, not when yielding.
    q->sigq_flags &= ~(QRTS_SIGQ_FLUSHED | QRTS_SIGQ_FLUSHING);
    qrts_set_gc_state(c_p, 1);
    return 0;
}

// bif_handle_signals_return(From, Value): Value once the caller has handled
// the signals From sent it (every signal already sent, when From is not a
// local pid).
static Term bif_handle_signals_return(process* c_p, Term* args, QrtsCodePtr I)
{
    // On the first call neither flag is set and the flush starts. When the trap comes back after a
    // yield a flag is set, so the same flush continues instead of starting over.
    if (!(c_p->priv_queues.sigq_flags & (QRTS_SIGQ_FLUSHED | QRTS_SIGQ_FLUSHING))) {
        if (is_internal_pid(args[0]))
            qrts_proc_sig_init_flush_signals(c_p, QRTS_PROC_SIG_FLUSH_ID, args[0]);
        else
            qrts_proc_sig_init_flush_signals(c_p, QRTS_PROC_SIG_FLUSH_ALL, NIL);
    }
    // Signals are handled between here and the return, so the arguments are kept in a local array,
    // which also serves as the trap's argument list.
    Term from_value[2] = {args[0], args[1]};
    if (Term r = qrts_bif_await_flush(c_p, &qrts_bif_handle_signals_return_export, from_value, 2))
        return r;
    return from_value[1];
}

// These pointers are null until qrts_init_bif has run, so nothing may trap through them earlier.
const export_* qrts_await_result;
const export_* flush_monitor_messages_trap;
const export_* qrts_convert_time_unit_trap;
const export_* set_cpu_topology_trap;
const export_* qrts_format_cpu_topology_trap;
const export_* await_port_send_result_trap;
const export_* system_flag_scheduler_wall_time_trap;
const export_* await_sched_wall_time_modifications_trap;
const export_* await_msacc_modifications_trap;
const export_* qrts_delay_trap;

void qrts_init_bif(void)
{
    // Pairs each pointer with the function it traps to. The arity is part of the lookup, so it
    // must match the function's definition.
    static const struct {
        const export_** ep;
        Term module;
        Term function;
        Uint arity;
    } lookups[] = {
        {&qrts_await_result, am_qrts_internal, am_await_result, 1},
        {&flush_monitor_messages_trap, am_qrts_internal, am_flush_monitor_messages, 3},
        {&qrts_convert_time_unit_trap, am_quimbo, am_convert_time_unit, 3},
        {&set_cpu_topology_trap, am_quimbo, am_set_cpu_topology, 1},
        {&qrts_format_cpu_topology_trap, am_quimbo, am_format_cpu_topology, 1},
        {&await_port_send_result_trap, am_qrts_internal, am_await_port_send_result, 3},
        {&system_flag_scheduler_wall_time_trap, am_qrts_internal, am_system_flag_scheduler_wall_time, 1},
        {&await_sched_wall_time_modifications_trap, am_qrts_internal, am_await_sched_wall_time_modifications, 2},
        {&await_msacc_modifications_trap, am_qrts_internal, am_await_microstate_accounting_modifications, 3},
        {&qrts_delay_trap, am_quimbo, am_delay_trap, 2},
    };
    // The lookup makes a stub when the export does not exist yet, so the modules named above need
    // not be loaded at this point.
    for (const auto& l : lookups)
        *l.ep = qrts_export_get_or_make_stub(l.module, l.function, l.arity);
    qrts_init_bif_atoms();
    qrts_init_system_flag();

    // Unlike the looked-up exports, these are storage defined in the runtime and bound directly to
    // a C++ function.
    qrts_init_trap_export(&bif_return_trap_export, am_quimbo, am_bif_return_trap, 2, qrts_bif_return_trap);
    // Leads back to the function that yields through it, with arity 2 for the From and Value it
    // passes on.
    qrts_init_trap_export(&qrts_bif_handle_signals_return_export, am_quimbo, am_bif_handle_signals_return, 2,
                          bif_handle_signals_return);
    // Continuing a distributed send comes with distribution.
    qrts_init_trap_export(&dsend_continue_trap_export, am_qrts_internal, am_dsend_continue_trap, 1,
                          qrts_bif_notsup);
    // Arity 0: a resumed wait gets no arguments, so what it needs has to be found through the
    // process.
    qrts_init_trap_export(&await_exit_trap_export, am_qrts_internal, am_await_exit, 0, qrts_await_exit_trap);
    qrts_init_bif_guard();
    qrts_init_bif_maps();
    qrts_init_bif_persistent_term();
    qrts_init_binary();
    qrts_init_iolist();
    qrts_init_bif_chksum();
    qrts_init_bif_binary();
    qrts_init_unicode();
    qrts_init_external();
    qrts_bif_info_init();
}
