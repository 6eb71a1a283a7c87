// Process exit: the exit state machine, its clean-up of system tasks, the
// release of the record, and the final clean-up of what the process owned.
//
// The exiting process holds its main lock throughout; the work runs in
// phases under the process's reduction budget, and the continuation is
// allocated only when a phase has to yield.
#include "drux/proc/qrts_proc_exit.h"

#include <cstring>

#include "drux/code/drux_shared_code.h"
#include "drux/gc/qrts_gc.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_bif_timer.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/proc/qrts_proc_exit_deps.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_proc_state.h"
#include "drux/proc/qrts_proc_timer.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_register.h"
#include "drux/proc/qrts_sched_deps.h"
#include "drux/proc/qrts_sched_suspend.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_sys_task.h"
#include "drux/sig/qrts_proc_sig_exit.h"
#include "drux/sig/qrts_sig_queue_buffers.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_node_tables.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/trace/qrts_sys_monitor.h"
#include "sys/posix/qrts_exit.h"

int (*qrts_db_process_exiting_hook)(process* p, Uint32 plocks, void** yield_state) QRTS_LOW_WRITE;

static const Uint32 minor_locks =
    QRTS_PROC_LOCK_MSGQ | QRTS_PROC_LOCK_BTM | QRTS_PROC_LOCK_STATUS | QRTS_PROC_LOCK_TRACE;

// What an exit clears and sets in the state word: an exiting process runs
// on a normal scheduler, suspended or not.
static const Uint32 exit_clear_state = QRTS_PSFLG_SUSPENDED | QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC |
                                       QRTS_PSFLG_DIRTY_ACTIVE_SYS;
static const Uint32 exit_set_state = QRTS_PSFLG_EXITING | QRTS_PSFLG_ACTIVE;

#define EXIT_PHASE_LAST 15
// Reductions charged for the start of an exit, a release of a multi-
// scheduling block, the leave of a schedulers-online wait, the table removal.
#define EXIT_START_COST 100
#define EXIT_MSCHED_COST 100
#define EXIT_TABLE_REMOVAL_COST 50

static QrtsSchedulerData* current_scheduler(process* p)
{
    return p->sched_data ? p->sched_data : qrts_get_scheduler_data();
}

void qrts_set_self_exiting(process* p, Term reason)
{
    Uint32 state = qrts_proc_read_state(p);
    int prio = -1;
    qrts_proc_lock(p, minor_locks);
    p->fvalue = reason;
    int decision = change_process_state(p, exit_clear_state, exit_set_state, &state, &prio, QRTS_PROC_LOCKS_ALL);
    p->fail_reason = QRTS_FREASON_EXITED;
    p->pc = drux_shared_code.exit;
    p->catch_count = -1;
    qrts_proc_unlock(p, minor_locks);
    if (decision != QRTS_ENQUEUE_NOT)
        enqueue_process(decision, prio, p);
}

void qrts_do_exit_process(process* p, Term reason)
{
    p->live_args = 0;
    if (p->fixed_flags & QRTS_PROC_FIXED_SYSTEM) {
        // The runtime's own printf prints terms (%T).
        const char* format = "System process %T terminated: %T\n";
        qrts_exit(QRTS_EXIT_DUMP, format, p->id, reason);
    }

    Uint32 state = qrts_proc_read_state(p);
    int prio = -1;
    qrts_proc_lock(p, minor_locks);
    p->fvalue = reason;
    // The process runs: it is queued again when it is scheduled out.
    (void)change_process_state(p, exit_clear_state, exit_set_state, &state, &prio, QRTS_PROC_LOCKS_ALL);
    if (p->tracer_refs)
        qrts_trace_exiting(p, QRTS_PROC_LOCKS_ALL, reason);
    // No barrier: a hint whether there is a timer to cancel at all.
    if (qthr_atomic_read(&p->proc_timer))
        qrts_cancel_proc_timer(p);
    qrts_proc_unlock(p, minor_locks);

    p->exit_state = nullptr;
    qrts_charge_reds(p, EXIT_START_COST);
    qrts_continue_exit_process(p);
}

// ---------------------------------------------------------------------------
// System tasks of an exiting process: each is answered as a process that is
// gone would answer it, without doing the work.

// Answers the dirty tasks first, then the queued ones by priority, while
// the budget lasts.
static void cleanup_sys_tasks(process* p, Sint* reds)
{
    while (*reds > 0) {
        QrtsProcSysTask* st = p->dirty_task_list;
        if (st) {
            p->dirty_task_list = st->next;
        } else {
            Uint32 qmask;
            int prio;
            st = fetch_sys_task(p, qrts_proc_read_state(p), &qmask, &prio);
            if (!st)
                break;
        }
        Term answer;
        switch (st->type) {
        case QRTS_SYS_TASK_COPY_LITERALS:
            answer = am_ok;
            break;
        case QRTS_SYS_TASK_FLUSH_TRACE_MESSAGES:
            qrts_flush_trace_messages(p, QRTS_PROC_LOCK_MAIN);
            answer = am_true;
            break;
        case QRTS_SYS_TASK_SIGNAL_PRIORITY:
            qrts_sys_task_raise_prio(p, 0, qrts_sys_task_prio_of_atom(st->prio), true);
            answer = am_false;
            break;
        case QRTS_SYS_TASK_GC_MAJOR:
        case QRTS_SYS_TASK_GC_MINOR:
        case QRTS_SYS_TASK_CHECK_PROCESS_CODE:
        case QRTS_SYS_TASK_FREE_FIXATION:
        case QRTS_SYS_TASK_TEST:
            answer = am_false;
            break;
        default:
            QRTS_INTERNAL_ERROR("Invalid process sys task type");
        }
        *reds -= 1 + (qrts_sys_task_reply(p, st, answer, true) ? 1 : 0);
    }
}

static bool has_sys_tasks(process* p)
{
    return (qrts_proc_read_state(p) & QRTS_PSFLG_SYS_TASKS) || p->dirty_task_list;
}

// ---------------------------------------------------------------------------
// The phases

// The release of the process table's reference, after thread progress:
// every thread that found the process through the table is done with it.
static void release_table_ref(void* vp) { qrts_proc_dec_refc((process*)vp); }

// Runs when the process has nothing left but its record: it leaves the
// scheduler and its record is released once nobody can reach it.
static void finish_exit(process* p, QrtsContinueExitState* xs)
{
    qrts_set_gc_state(p, 1);

    // While the record itself is in a run queue, that entry still points at
    // it: keep a reference for it across the change, which the scheduler
    // that meets the entry drops.
    bool extra_ref = false;
    Uint32 a = qrts_proc_read_state(p), n;
    for (;;) {
        if ((a & QRTS_PSFLG_IN_RUNQ) && !extra_ref) {
            qrts_proc_inc_refc(p);
            extra_ref = true;
        }
        n = a & ~(QRTS_PSFLG_ACTIVE | QRTS_PSFLG_ACTIVE_SYS | QRTS_PSFLG_DIRTY_ACTIVE_SYS);
        // Acquire and release: as every change of the state word.
        Uint32 found = (Uint32)qthr_atomic32_cmpxchg_mb(&p->state, (Sint32)n, (Sint32)a);
        if (found == a)
            break;
        a = found;
    }
    if (extra_ref && !(n & QRTS_PSFLG_IN_RUNQ))
        qrts_proc_dec_refc(p);

    QrtsSchedulerData* esdp = current_scheduler(p);
    esdp->current_process = nullptr;
    esdp->free_process = p;

    if (n & (QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS))
        p->flags |= F_DELAYED_RELEASE;

    qrts_schedule_thr_prgr_later_cleanup_op(release_table_ref, p, &((QrtsPTabElement*)p)->u.release, sizeof(*p));

    p->exit_state = (void*)xs->literal_block;

    if (p->tracer_refs)
        qrts_trace_exited(p);
    qrts_flush_trace_messages(p, QRTS_PROC_LOCK_MAIN);
    if (!(p->flags & F_DELAYED_RELEASE))
        qrts_proc_final_cleanup(p);
}

// The table removal: from here on the pid is dead and new signals to it are
// answered as to a dead process.
static void leave_table(process* p, QrtsContinueExitState* xs, Sint* reds)
{
    if (p->flags & F_USES_DRIVERS) {
        qrts_ddll_proc_dead(p, QRTS_PROC_LOCK_MAIN);
        p->flags &= ~(Uint32)F_USES_DRIVERS;
    }
    if (p->reg_name)
        (void)qrts_unregister_name(p, QRTS_PROC_LOCK_MAIN, nullptr, THE_NON_VALUE);

    qrts_proc_lock(p, minor_locks);
    if (p->tracer_refs)
        *reds -= qrts_tracer_refs_delete_dead(p);
    xs->links = p->links;
    p->links = nullptr;
    xs->monitors = p->monitors;
    p->monitors = nullptr;
    xs->target_monitors = p->target_monitors;
    p->target_monitors = nullptr;

    qrts_ptab_delete_element(&qrts_proc, (QrtsPTabElement*)p);
    // Acquire and release: as every change of the state word.
    qthr_atomic32_read_bor_mb(&p->state, QRTS_PSFLG_FREE);

    if (p->flags & F_DIST_CONTROLLER)
        xs->dist_entry = (DistEntry*)qrts_psd_set(p, QRTS_PSD_DIST_ENTRY, nullptr);
    qrts_proc_unlock(p, minor_locks);
    *reds -= EXIT_TABLE_REMOVAL_COST;
}

// After the table removal: the connection this process controlled goes
// down, collections stop, and every signal that reached the process moves
// into its private queues, where the signal clean-up finds it.
static void prepare_signal_cleanup(process* p, QrtsContinueExitState* xs)
{
    if (xs->dist_entry) {
        qrts_do_net_exits(xs->dist_entry, xs->reason == am_kill ? am_killed : xs->reason);
        qrts_deref_dist_entry(xs->dist_entry);
        xs->dist_entry = nullptr;
    }
    p->flags |= F_DISABLE_GC;
    xs->ctx = QrtsProcExitContext{p, xs->reason, nullptr, nullptr, nullptr, nullptr, NIL, 0};
    p->suspend_count = 0;
    if (p->flags & F_DIST_SEND_PENDING)
        xs->ctx.dist_state = p->arg_regs[0];

    qrts_proc_lock(p, QRTS_PROC_LOCK_MSGQ);
    qrts_proc_sig_queue_flush_and_deinstall_buffers(p);
    p->priv_queues.sigq_flags &= ~QRTS_SIGQ_DEFERRED_FETCHES;
    qrts_proc_sig_fetch__(p, nullptr, 0);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MSGQ);
}

// Saves the state for the next scheduling of the process and gives up the
// rest of the slice.
static void yield_exit(process* p, QrtsContinueExitState* xs, QrtsContinueExitState* on_stack)
{
    if (xs == on_stack) {
        xs = (QrtsContinueExitState*)qrts_alloc(QRTS_ALC_T_CONTINUE_EXIT_TRAP_STATE, sizeof(*xs));
        *xs = *on_stack;
        p->exit_state = xs;
    }
    xs->ctx.yield = 0;
    if (xs->phase >= 5) {
        // Out of the table: the scheduler frees it when it switches it out.
        QrtsSchedulerData* esdp = current_scheduler(p);
        esdp->current_process = nullptr;
        esdp->free_process = p;
    }
    p->pc = drux_shared_code.continue_exit;
    // Orders the state with a status reader that looks at the process.
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
    p->reds_left = 0;
}

int qrts_continue_exit_process(process* p)
{
    Sint reds = p->reds_left;
    QrtsContinueExitState on_stack;
    QrtsContinueExitState* xs = (QrtsContinueExitState*)p->exit_state;
    if (!xs) {
        on_stack = QrtsContinueExitState{};
        on_stack.reason = p->fvalue;
        on_stack.ctx.dist_state = NIL;
        xs = &on_stack;
    } else {
        xs->reason = p->fvalue;
    }

    for (;;) {
        switch (xs->phase) {
        case 0:
            qrts_trace_check_exiting(p);  // again after a yield: finds nothing
            if (p->bif_timer_root) {
                Sint left = qrts_cancel_bif_timers(p, &p->bif_timer_root, &xs->yield_state, reds);
                if (left <= 0)
                    goto yield;
                reds = left;
            }
            if (p->flags & F_SCHED_ONLINE_WAIT) {
                qrts_schedulers_online_wait_cancel(p);
                p->flags &= ~(Uint32)F_SCHED_ONLINE_WAIT;
                reds -= EXIT_MSCHED_COST;
            }
            break;
        case 1:
        case 2: {
            Uint32 flag = xs->phase == 1 ? F_HOLDS_MSCHED_BLOCK : F_HOLDS_NMSCHED_BLOCK;
            if (p->flags & flag) {
                int res = qrts_block_multi_scheduling(p, QRTS_PROC_LOCK_MAIN, 0, xs->phase == 2, 1);
                if (res != 0 && res != 1 && res != 4)
                    qrts_exit(QRTS_EXIT_ABORT, "%s:%d: Internal error: %d\n", __FILE__, __LINE__, res);
                p->flags &= ~flag;
                reds -= EXIT_MSCHED_COST;
            }
            xs->yield_state = nullptr;
            break;
        }
        case 3:
            if (p->flags & F_USES_TABLES) {
                if (qrts_db_process_exiting_hook(p, QRTS_PROC_LOCK_MAIN, &xs->yield_state))
                    goto yield;
                p->flags &= ~(Uint32)F_USES_TABLES;
            }
            xs->phase++;
            continue;  // no budget check after the tables
        case 4: {
            Uint32 state = qrts_proc_read_state(p);
            if (!xs->literal_block &&
                (!is_immed(xs->reason) || (state & (QRTS_PSFLG_DIRTY_RUNNING | QRTS_PSFLG_DIRTY_RUNNING_SYS))))
                xs->literal_block = qrts_block_release_literal_area();
            qrts_set_gc_state(p, 1);
            if (has_sys_tasks(p)) {
                cleanup_sys_tasks(p, &reds);
                if (reds <= 0) {
                    // The tasks left are taken again in this phase.
                    goto yield;
                }
            }
            xs->phase++;
            continue;
        }
        case 5:
            leave_table(p, xs, &reds);
            xs->phase++;
            continue;
        case 6:
            // Tasks queued after phase 4 and before the table removal:
            // none can come any more, so every one is answered here, over
            // as many slices as it takes.
            if (has_sys_tasks(p)) {
                cleanup_sys_tasks(p, &reds);
                if (has_sys_tasks(p))
                    goto yield;
            }
            prepare_signal_cleanup(p, xs);
            xs->yield_state = nullptr;
            break;
        case 7: {
            Sint left = qrts_link_tree_foreach_delete_yielding(&xs->links, qrts_proc_exit_handle_link, &xs->ctx,
                                                                &xs->yield_state, reds);
            if (left <= 0)
                goto yield;
            reds = left;
            xs->phase++;
            continue;
        }
        case 8: {
            Sint left = qrts_monitor_tree_foreach_delete_yielding(&xs->monitors, qrts_proc_exit_handle_monitor,
                                                                   &xs->ctx, &xs->yield_state, reds);
            if (left <= 0)
                goto yield;
            reds = left;
            xs->phase++;
            continue;
        }
        case 9: {
            Sint left = qrts_monitor_list_foreach_delete_yielding(
                &xs->target_monitors, qrts_proc_exit_handle_monitor, &xs->ctx, &xs->yield_state, reds);
            if (left <= 0)
                goto yield;
            reds = left;
            xs->phase++;
            continue;
        }
        case 10: {
            Sint used = reds;
            int done = qrts_proc_sig_handle_exit(p, &used, &xs->ctx);
            reds -= used;
            if (!done)
                goto yield;
            xs->phase++;
            continue;
        }
        case 11:
            // Phases 11-14: what the distribution layer deferred.
            if (xs->ctx.dist_state != NIL || xs->ctx.dist_links || xs->ctx.dist_monitors ||
                xs->ctx.pend_spawn_monitors || xs->ctx.wait_pend_spawn_monitor) {
                if (!qrts_proc_exit_dist_finish(&xs->ctx, &reds))
                    goto yield;
            }
            xs->phase = EXIT_PHASE_LAST;
            continue;
        case EXIT_PHASE_LAST: {
            QrtsContinueExitState* allocated = xs == &on_stack ? nullptr : xs;
            finish_exit(p, xs);
            p->reds_left = reds > 0 ? (Sint32)reds : 0;
            if (allocated)
                qrts_free(QRTS_ALC_T_CONTINUE_EXIT_TRAP_STATE, allocated);
            return 1;
        }
        default:
            QRTS_INTERNAL_ERROR("Invalid exit phase %d", xs->phase);
        }
        xs->phase++;
        if (reds <= 0)
            goto yield;
    }

yield:
    yield_exit(p, xs, &on_stack);
    return 0;
}

// ---------------------------------------------------------------------------
// Final clean-up

void qrts_proc_final_cleanup(process* p)
{
    qrts_proc_sig_cleanup_queues(p);
    if (qthr_atomic_read(&p->proc_data)) {  // no barrier: the owner's own data
        qrts_trace_free_proc_data(p);
        qrts_clear_all_msgq_low_sessions(p);
        qrts_destroy_nfunc(p);
        qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, (void*)qthr_atomic_read(&p->proc_data));
        qthr_atomic_set(&p->proc_data, 0);
    }
    qrts_cleanup_offheap(&p->off_heap);
    qrts_cleanup_offheap_list(p->writable_bins);
    p->writable_bins = nullptr;
    if (p->arg_regs != p->default_arg_regs) {
        qrts_free(QRTS_ALC_T_ARG_REG, p->arg_regs);
        p->arg_regs = p->default_arg_regs;
    }
    qrts_deallocate_young_generation(p);
    if (p->old_heap) {
        qrts_free(QRTS_ALC_T_OLD_HEAP, p->old_heap);
        p->old_heap = p->old_top = p->old_end = nullptr;
    }
    qrts_erase_dicts(p);
    p->fvalue = NIL;
    if (p->exit_state) {
        qrts_unblock_release_literal_area((UWord)p->exit_state);
        p->exit_state = nullptr;
    }
}
