// Process and scheduler dumps, the start of a halt, and the debug walks.
#include "drux/proc/qrts_proc_dump.h"

#include <cstring>

#include "drux/code/drux_catches.h"
#include "drux/code/drux_shared_code.h"
#include "drux/code/qrts_ranges.h"
#include "drux/proc/qrts_proc_exit.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_process_init.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/proc/qrts_sched_sleep.h"
#include "drux/proc/qrts_timer_service.h"
#include "drux/thr/qrts_aux_work_flags.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/trace/qrts_trace.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Code addresses

const char* qrts_internal_fun_description_from_pc(QrtsCodePtr pc)
{
    if (!pc)
        return "invalid";
    if (pc == drux_shared_code.exit)
        return "<terminate process>";
    if (pc == drux_shared_code.continue_exit)
        return "<continue terminate process>";
    if (pc == drux_shared_code.normal_exit)
        return "<terminate process normally>";
    if (pc == drux_shared_code.i_line_breakpoint_cleanup)
        return "<breakpoint>";
    return "unknown function";
}

void qrts_print_function_from_pc(PrintTarget to, void* arg, QrtsCodePtr pc)
{
    const QrtsCodeMFA_* mfa = pc ? qrts_find_function_from_pc(pc) : nullptr;
    if (mfa) {
        qrts_print(to, arg, "%T:%T/%d + %d", mfa->module, mfa->function, (int)mfa->arity,
                   (int)((const char*)pc - (const char*)mfa));
    } else {
        qrts_print(to, arg, "%s", qrts_internal_fun_description_from_pc(pc));
    }
}

// ---------------------------------------------------------------------------
// Processes

void qrts_program_counter_info(PrintTarget to, void* arg, process* p)
{
    qrts_print(to, arg, "Program counter: %p (", (const void*)p->pc);
    qrts_print_function_from_pc(to, arg, p->pc);
    qrts_print(to, arg, ")\n");
    // A running process has its registers in its scheduler, not saved here.
    Uint32 state = qrts_proc_read_state(p);
    if (state & (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_GC))
        return;
    qrts_print(to, arg, "arity = %d\n", (int)p->live_args);
    if (qrts_is_crash_dumping())
        return;
    for (int ix = 0; ix < p->live_args; ix++)
        qrts_print(to, arg, "   %.*T\n", 2147483647, p->arg_regs[ix]);
}

void qrts_stack_dump(PrintTarget to, void* arg, process* p)
{
    if (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE)
        return;
    qrts_program_counter_info(to, arg, p);
    int y = 0;
    for (Term* sp = p->stop; sp < p->hend; sp++) {
        Term w = *sp;
        if ((w & 3) == 0) {
            QrtsCodePtr ra = (QrtsCodePtr)w;
            qrts_print(to, arg, "\n%p ", (void*)sp);
            qrts_print(to, arg, "Return addr %p (", (const void*)ra);
            qrts_print_function_from_pc(to, arg, ra);
            qrts_print(to, arg, ")\n");
            y = 0;
            continue;
        }
        char name[32];
        snprintf(name, sizeof name, "y(%d)", y++);
        qrts_print(to, arg, "%-8s ", name);
        if (is_catch(w)) {
            QrtsCodePtr handler = (QrtsCodePtr)drux_catches_car((unsigned)catch_val(w));
            qrts_print(to, arg, "Catch %p (", (const void*)handler);
            qrts_print_function_from_pc(to, arg, handler);
            qrts_print(to, arg, ")\n");
        } else {
            qrts_print(to, arg, "%T\n", w);
        }
    }
}

// ---------------------------------------------------------------------------
// Schedulers and run queues

// The names of set flags among a table's, joined by " | ".
struct FlagName {
    Uint32 flag;
    const char* name;
};

// Prints the names of the set flags; returns the set flags without a name.
static Uint32 print_flag_names(PrintTarget to, void* arg, Uint32 flags, const FlagName* names, size_t count)
{
    const char* sep = "";
    for (size_t ix = 0; ix < count; ix++) {
        if (flags & names[ix].flag) {
            qrts_print(to, arg, "%s%s", sep, names[ix].name);
            sep = " | ";
            flags &= ~names[ix].flag;
        }
    }
    return flags;
}

static const FlagName sleep_flag_names[] = {
#define QRTS_SSI_FLG_X(name) {QRTS_SSI_FLG_##name, #name},
    QRTS_SSI_FLG_LIST(QRTS_SSI_FLG_X)
#undef QRTS_SSI_FLG_X
};

// The run-queue flags the dump names; the port flags and HALTING print as
// unknown bits.
static const FlagName runq_flag_names[] = {
#define QRTS_RUNQ_FLG_X(name) {QRTS_RUNQ_FLG_##name, #name},
    QRTS_RUNQ_FLG_LIST(QRTS_RUNQ_FLG_X)
#undef QRTS_RUNQ_FLG_X
};
static const Uint32 runq_unnamed_flags = QRTS_RUNQ_FLG_PORTS | QRTS_RUNQ_FLG_EMIGRATE_PORT |
                                         QRTS_RUNQ_FLG_IMMIGRATE_PORT | QRTS_RUNQ_FLG_EVACUATE_PORT |
                                         QRTS_RUNQ_FLG_HALTING;

void qrts_print_run_queue_info(PrintTarget to, void* arg, QrtsRunQueue* rq)
{
    static const char* const labels[QRTS_NO_PROC_PRIO_LEVELS] = {"Max ", "High ", "Normal ", "Low "};
    for (int prio = 0; prio < QRTS_NO_PROC_PRIO_LEVELS; prio++) {
        // No barrier: a dump of a hint.
        qrts_print(to, arg, "Run Queue %sLength: %d\n", labels[prio], (int)qthr_atomic32_read(&rq->prio_info[prio].len));
    }
    qrts_print(to, arg, "Run Queue Port Length: %d\n", (int)qthr_atomic32_read(&rq->ports.info.len));
    qrts_print(to, arg, "Run Queue Flags: ");
    // No barrier: as above.
    Uint32 flags = (Uint32)qthr_atomic32_read(&rq->flags);
    Uint32 rest = print_flag_names(to, arg, flags & ~runq_unnamed_flags, runq_flag_names,
                                   sizeof runq_flag_names / sizeof runq_flag_names[0]);
    rest |= flags & runq_unnamed_flags;
    if (rest)
        qrts_print(to, arg, "%sUNKNOWN(%d)", flags != rest ? " | " : "", (int)rest);
    qrts_print(to, arg, "\n");
}

void qrts_print_scheduler_info(PrintTarget to, void* arg, QrtsSchedulerData* esdp)
{
    switch (esdp->type) {
    case QRTS_SCHED_TYPE_NORMAL:
        qrts_print(to, arg, "=scheduler:%u\n", (unsigned)esdp->no);
        break;
    case QRTS_SCHED_TYPE_DIRTY_CPU:
        qrts_print(to, arg, "=dirty_cpu_scheduler:%u\n", (unsigned)(esdp->dirty_no + qrts_no_schedulers));
        break;
    case QRTS_SCHED_TYPE_DIRTY_IO:
        qrts_print(to, arg, "=dirty_io_scheduler:%u\n",
                   (unsigned)(esdp->dirty_no + qrts_no_schedulers + qrts_no_dirty_cpu_schedulers));
        break;
    default:
        qrts_print(to, arg, "=unknown_scheduler_type:%u\n", (unsigned)esdp->type);
        break;
    }

    // No barriers: a dump of what the scheduler last published.
    qrts_print(to, arg, "Scheduler Sleep Info Flags: ");
    print_flag_names(to, arg, (Uint32)qthr_atomic32_read(&esdp->ssi->flags), sleep_flag_names,
                     sizeof sleep_flag_names / sizeof sleep_flag_names[0]);
    qrts_print(to, arg, "\n");

    qrts_print(to, arg, "Scheduler Sleep Info Aux Work: ");
    Uint32 aux = (Uint32)qthr_atomic32_read(&esdp->ssi->aux_work);
    const char* sep = "";
    for (int bit = 0; bit < QRTS_SSI_AUX_WORK_NO_FLAGS; bit++) {
        if (!(aux & (1u << bit)))
            continue;
        if (qrts_aux_work_flag_names[bit])
            qrts_print(to, arg, "%s%s", sep, qrts_aux_work_flag_names[bit]);
        else
            qrts_print(to, arg, "%s1<<%d", sep, bit);
        sep = " | ";
    }
    qrts_print(to, arg, "\n");

    if (esdp->type == QRTS_SCHED_TYPE_NORMAL) {
        qrts_print(to, arg, "Current Port: ");
        if (esdp->current_port)
            qrts_print(to, arg, "%T", qrts_port_id(esdp->current_port));
        qrts_print(to, arg, "\n");
        qrts_print_run_queue_info(to, arg, esdp->run_queue);
    }

    qrts_print(to, arg, "Current Process: ");
    process* p = esdp->current_process;
    if (!p || (p->trace_flags & QRTS_TRACE_FLAG_SENSITIVE)) {
        qrts_print(to, arg, "\n");
        return;
    }
    qrts_print(to, arg, "%T\n", p->id);
    qrts_print(to, arg, "Current Process State: ");
    qrts_dump_process_state(to, arg, qrts_proc_read_state(p));
    qrts_print(to, arg, "Current Process Internal State: ");
    qrts_dump_extended_process_state(to, arg, qrts_proc_read_state(p));
    qrts_print(to, arg, "Current Process Program counter: %p (", (const void*)p->pc);
    qrts_print_function_from_pc(to, arg, p->pc);
    qrts_print(to, arg, ")\n");
    qrts_print(to, arg, "Current Process Limited Stack Trace:\n");
    qrts_limited_stack_trace(to, arg, p);
}

// ---------------------------------------------------------------------------
// Halt

qthr_atomic32 qrts_halt_progress = {-1};
int qrts_halt_code;

int qrts_halt(int halt_code, Sint64 flush_timeout)
{
    // Full barrier: the one winner's setting is seen by the schedulers that
    // take part in the halt.
    if (qthr_atomic32_cmpxchg_mb(&qrts_halt_progress, qrts_no_schedulers, -1) != -1)
        return 0;

    Sint64 limit = -1;
    if (qrts_halt_flush_timeout >= 0)
        limit = flush_timeout >= 0 && flush_timeout < qrts_halt_flush_timeout ? flush_timeout : qrts_halt_flush_timeout;
    else if (flush_timeout >= 0)
        limit = flush_timeout;
    if (limit >= 0)
        qrts_start_timer_callback(limit, qrts_halt_flush_timeout_callback, nullptr);

    for (int ix = 0; ix < qrts_no_schedulers; ix++)
        qrts_set_aux_work_flags_wakeup(qrts_aligned_scheduler_data[ix].ssi, QRTS_SSI_AUX_WORK_REAP_PORTS);

    // Full barriers: ordered after the halt progress for the dirty
    // schedulers that look at their queue.
    qthr_atomic32_read_bor_mb(&qrts_dirty_cpu_runq()->flags, (Sint32)QRTS_RUNQ_FLG_HALTING);
    qthr_atomic32_read_bor_mb(&qrts_dirty_io_runq()->flags, (Sint32)QRTS_RUNQ_FLG_HALTING);

    qrts_halt_code = halt_code;
    qrts_nif_notify_halt();
    return 0;
}

// One taker of the halt is done; the one that brings the count to 0 ends
// the runtime.
static void halt_progress_done(void)
{
    // Full barrier: every taker's work is done before the last one ends.
    if (qthr_atomic32_dec_read_mb(&qrts_halt_progress) == 0)
        qrts_flush_exit(qrts_halt_code, "");
}

void qrts_halt_reap_ports(QrtsSchedulerData* esdp)
{
    // Full barrier: ordered with the schedulers that look at their queue.
    qthr_atomic32_read_bor_mb(&esdp->run_queue->flags, (Sint32)QRTS_RUNQ_FLG_HALTING);
    // Full barrier: as every change of the halt progress.
    if (qthr_atomic32_dec_read_mb(&qrts_halt_progress) != 0)
        return;
    // The last scheduler: one share for the walk itself, one for each port
    // it ends, each dropped when that port is freed.
    qthr_atomic32_set_mb(&qrts_halt_progress, 1);
    qrts_halt_ports();
    halt_progress_done();
}

void qrts_halt_port_freed(void) { halt_progress_done(); }

// ---------------------------------------------------------------------------
// Debug walks

void qrts_debug_later_op_foreach(void (*func)(void*), void (*callback)(void*, QrtsThrPrgrVal, void*), void* arg)
{
    if (!qrts_thr_progress_is_blocking())
        QRTS_INTERNAL_ERROR("Not blocking thread progress");
    for (int ix = 0; ix < qrts_no_schedulers; ix++) {
        QrtsAuxWorkData* awdp = &qrts_aligned_scheduler_data[ix].aux_work_data;
        for (QrtsThrPrgrLaterOp* lop = awdp->later_op.first; lop; lop = lop->next)
            if (lop->func == func)
                callback(lop->data, lop->later, arg);
    }
}

void qrts_debug_free_process_foreach(void (*callback)(process*, void*), void* arg)
{
    for (int ix = 0; ix < qrts_no_run_queues; ix++) {
        QrtsRunQueue* rq = qrts_schedid2runq(ix + 1);
        for (QrtsRunPrioQueue& q : rq->procs)
            for (process* e = q.first; e; e = e->runq_next)
                if (qrts_proc_read_state(e) & QRTS_PSFLG_FREE)
                    callback(e, arg);
    }
}

void qrts_debug_proc_monitor_link_foreach(process* p, QrtsMonitorFunc mon_fn, QrtsLinkFunc lnk_fn, void* arg)
{
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_FREE)) {
        qrts_link_tree_foreach(p->links, lnk_fn, arg);
        qrts_monitor_tree_foreach(p->monitors, mon_fn, arg);
        qrts_monitor_list_foreach(p->target_monitors, mon_fn, arg);
        return;
    }
    // Once the exit is done (not active) nothing is left; before its first
    // yield the state is on the exiting thread's stack, out of reach.
    QrtsContinueExitState* xs = (QrtsContinueExitState*)p->exit_state;
    if (!(qrts_proc_read_state(p) & QRTS_PSFLG_ACTIVE) || !xs)
        return;
    // The walk the exit is in the middle of continues from its position;
    // the halves before it are already destroyed.
    if (xs->phase == QRTS_EXIT_PHASE_LINKS)
        qrts_debug_link_tree_destroying_foreach(xs->links, lnk_fn, arg, xs->yield_state);
    else
        qrts_link_tree_foreach(xs->links, lnk_fn, arg);
    if (xs->phase == QRTS_EXIT_PHASE_MONITORS)
        qrts_debug_monitor_tree_destroying_foreach(xs->monitors, mon_fn, arg, xs->yield_state);
    else
        qrts_monitor_tree_foreach(xs->monitors, mon_fn, arg);
    if (xs->phase == QRTS_EXIT_PHASE_TARGET_MONITORS)
        qrts_debug_monitor_list_destroying_foreach(xs->target_monitors, mon_fn, arg, xs->yield_state);
    else
        qrts_monitor_list_foreach(xs->target_monitors, mon_fn, arg);
}
