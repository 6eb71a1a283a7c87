// The purge state, the purge protocol of the code purger, the old-code
// checks as built-in functions, the suspension of callers of funs whose code
// is being purged, and making current code old.
#include "drux/load/qrts_purge.h"

#include "drux/code/drux_catches.h"
#include "drux/code/drux_load.h"
#include "drux/code/qrts_bif_table.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_module.h"
#include "drux/code/qrts_purge_internal.h"
#include "drux/code/qrts_ranges.h"
#include "drux/load/drux_bif_load.h"
#include "drux/load/qrts_code_change.h"
#include "drux/load/qrts_literal_area.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_code_sys_task.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_suspend.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"
process* qrts_code_purger;

QrtsPurgeArray<qmb_fun_entry*> qrts_purge_funs;

// The purge state: one, since the code purger purges one module at a time.
// The mutex guards module and suspended; the rest is the code purger's
// alone (its calls of purge_module never run twice at once).
static struct {
    // Unranked: taken by a process that holds its own main lock, and its
    // holder takes the status locks of the processes it parks and wakes; no
    // rank fits between two process-lock ranks.
    qthr_mutex mutex;
    Term module;  // the module whose purge is prepared; 0 when none
    QrtsPurgeArray<Term> suspended;  // pids of callers of its funs
    // The old instance that prepare_on_load set aside for complete to put
    // back.
    QrtsModuleInstance saved_old;
    bool has_saved_old;
    QrtsThrPrgrLaterOp later_op;  // at most one pending: the purger waits for it
} purge;

// qrts_code_purger:pending_purge_lambda/3, where a caller of a fun of the
// module being purged calls it again.
static const export_* pending_purge_export;

void qrts_purge_init(void)
{
    int res = qthr_mutex_init(&purge.mutex);
    if (res != 0)
        qrts_thr_fatal_error(res, "initialize mutex");
    purge.module = 0;
    purge.suspended.entries = purge.suspended.def;
    purge.suspended.reset();
    qrts_purge_funs.entries = qrts_purge_funs.def;
    qrts_purge_funs.reset();
    purge.has_saved_old = false;
    pending_purge_export = qrts_export_get_or_make_stub(am_qrts_code_purger, am_pending_purge_lambda, 3);
}

static Term fail(process* c_p, Uint reason)
{
    c_p->fail_reason = reason;
    return THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// Old-code checks

Term check_old_code_1(process* c_p, Term* args, QrtsCodePtr)
{
    Term module = args[0];
    if (!is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    const unsigned code_ix = qrts_active_code_ix();
    const QrtsModule* modp = qrts_get_module(module, code_ix);
    if (!modp)
        return am_false;
    qrts_rlock_old_code(code_ix);
    bool old = modp->old.code_hdr != nullptr;
    qrts_runlock_old_code(code_ix);
    return old ? am_true : am_false;
}

Term qrts_internal_check_process_code_1(process* c_p, Term* args, QrtsCodePtr I)
{
    Term module = args[0];
    if (!is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    // The caller continues at its call of this function, not where it was
    // last scheduled in.
    QrtsCodePtr pc = c_p->pc;
    c_p->pc = I;
    int reds = 0;
    Term result = qrts_check_process_code(c_p, module, &reds, c_p->reds_left);
    c_p->pc = pc;
    qrts_charge_reds(c_p, (Uint)reds);
    return result;
}

Term qrts_internal_check_dirty_process_code_2(process* c_p, Term* args, QrtsCodePtr)
{
    if (c_p != qrts_dirty_process_signal_handler && c_p != qrts_dirty_process_signal_handler_high &&
        c_p != qrts_dirty_process_signal_handler_max)
        return fail(c_p, QRTS_FREASON_NOTSUP);
    Term pid = args[0], module = args[1];
    if (!is_internal_pid(pid) || !is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    if (pid == c_p->id)
        return am_normal;
    // A normal scheduler thread: thread progress keeps the record alive.
    process* rp = qrts_proc_lookup_raw(pid);
    if (!rp)
        return am_false;
    Uint32 state = qrts_proc_read_state(rp);
    if (state & (QRTS_PSFLG_EXITING | QRTS_PSFLG_FREE))
        return am_false;
    // Not running dirty, or running normally: an ordinary system task does
    // the check.
    if (!(state & QRTS_PSFLG_DIRTY_MASK) ||
        (state & (QRTS_PSFLG_RUNNING | QRTS_PSFLG_RUNNING_SYS | QRTS_PSFLG_DIRTY_RUNNING_SYS)))
        return am_normal;
    if (qrts_proc_trylock(rp, QRTS_PROC_LOCK_MAIN) != 0)
        return am_busy;
    Term result = am_false;
    int reds = 0;
    if (!(qrts_proc_read_state(rp) & QRTS_PSFLG_EXITING))
        result = qrts_check_process_code(rp, module, &reds, c_p->reds_left);
    qrts_proc_unlock(rp, QRTS_PROC_LOCK_MAIN);
    qrts_charge_reds(c_p, (Uint)reds);
    return result;
}

// ---------------------------------------------------------------------------
// The purge

static void resume_code_purger(void*)
{
    process* p = qrts_code_purger;
    qrts_proc_lock(p, QRTS_PROC_LOCK_STATUS);
    qrts_resume(p, QRTS_PROC_LOCK_STATUS);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_STATUS);
}

// The code purger (c_p) waits suspended until thread progress has made
// every scheduler see what it changed, then gets answer.
static Term answer_after_thread_progress(process* c_p, void (*func)(void*), Term answer)
{
    qrts_suspend(c_p, QRTS_PROC_LOCK_MAIN, nullptr);
    qrts_schedule_thr_prgr_later_op(func, nullptr, &purge.later_op);
    return qrts_code_bif_answer_when_resumed(c_p, answer);
}

// No purge prepared any more: the processes that called a fun of the module
// meanwhile are resumed, the arrays emptied. The caller c_p (or none) lets
// go of its main lock meanwhile.
static void purge_state_reset(process* c_p)
{
    if (c_p)
        qrts_proc_unlock(c_p, QRTS_PROC_LOCK_MAIN);
    qthr_mutex_lock(&purge.mutex);
    purge.module = 0;
    for (Uint i = 0; i < purge.suspended.count; i++) {
        process* rp = qrts_pid2proc_opt(nullptr, 0, purge.suspended.entries[i], QRTS_PROC_LOCK_STATUS, 0);
        if (rp) {
            qrts_resume(rp, QRTS_PROC_LOCK_STATUS);
            qrts_proc_unlock(rp, QRTS_PROC_LOCK_STATUS);
        }
    }
    purge.suspended.reset();
    qthr_mutex_unlock(&purge.mutex);
    if (c_p)
        qrts_proc_lock(c_p, QRTS_PROC_LOCK_MAIN);
    qrts_purge_funs.reset();
}

static Term purge_prepare(process* c_p, Term* args, bool on_load)
{
    Term module = args[0];
    if (!qrts_try_seize_code_stage_permission(c_p))
        return qrts_code_bif_retry(c_p, BIF_qrts_internal_purge_module_2, args);
    const unsigned code_ix = qrts_active_code_ix();
    QrtsModule* modp = qrts_get_module(module, code_ix);
    if (!modp) {
        qrts_release_code_stage_permission();
        return am_false;
    }
    if (on_load) {
        qrts_rwlock_old_code(code_ix);
        // The code of a load whose on_load function failed becomes the old
        // code to purge; the old code waits aside until complete.
        if (modp->on_load) {
            purge.saved_old = modp->old;
            purge.has_saved_old = true;
            modp->old = *modp->on_load;
            qrts_free(QRTS_ALC_T_PREPARED_CODE, modp->on_load);
            modp->on_load = nullptr;
        }
    } else {
        qrts_rlock_old_code(code_ix);
    }
    const bool old_code = modp->old.code_hdr != nullptr;
    if (old_code) {
        qthr_mutex_lock(&purge.mutex);
        purge.module = module;
        qthr_mutex_unlock(&purge.mutex);
        qrts_fun_purge_prepare(modp->old.code_hdr, modp->old.code_length);
    }
    if (on_load)
        qrts_rwunlock_old_code(code_ix);
    else
        qrts_runlock_old_code(code_ix);
    if (!old_code) {
        qrts_release_code_stage_permission();
        return am_false;
    }
    // Redirected funs keep the stage permission until complete or abort, so
    // that no load changes the fun table meanwhile.
    if (qrts_purge_funs.count == 0)
        qrts_release_code_stage_permission();
    return answer_after_thread_progress(c_p, resume_code_purger, am_true);
}

// Frees the module's old code (under the old-code lock in write mode) and
// answers its literal area.
static QrtsLiteralArea* free_old_code(QrtsModule* modp, unsigned code_ix)
{
    QrtsModuleInstance* old = &modp->old;
    const drux_code_header* hdr = old->code_hdr;
    QrtsLiteralArea* area = hdr->literal_area;
    if (old->nif) {
        qrts_unload_nif(old->nif);
        old->nif = nullptr;
    }
    qrts_total_code_size -= old->code_length;
    if (qrts_purge_funs.count)
        qrts_fun_purge_complete(qrts_purge_funs.entries, qrts_purge_funs.count);
    drux_catches_delmod(old->catches, hdr, old->code_length, code_ix);
    qrts_remove_from_ranges(hdr);
    if (hdr->are_nifs)
        qrts_free(QRTS_ALC_T_PREPARED_CODE, (void*)hdr->are_nifs);
    drux_load_purge_aux(hdr);
    drux_load_release_code(old->executable_region);
    qrts_module_instance_init(old);
    return area;
}

static Term purge_complete(process* c_p, Term* args)
{
    Term module = args[0];
    if (!qrts_try_seize_code_mod_permission(c_p))
        return qrts_code_bif_retry(c_p, BIF_qrts_internal_purge_module_2, args);
    const unsigned code_ix = qrts_active_code_ix();
    QrtsModule* modp = qrts_get_module(module, code_ix);
    QrtsLiteralArea* area = nullptr;
    Term result = am_false;
    if (modp) {
        qrts_rwlock_old_code(code_ix);
        if (modp->old.code_hdr && !purge.module) {
            // Old code that no prepare made ready: funs may still run it.
            qrts_rwunlock_old_code(code_ix);
            qrts_release_code_mod_permission();
            return fail(c_p, QRTS_FREASON_BADARG);
        }
        if (modp->old.code_hdr) {
            area = free_old_code(modp, code_ix);
            result = am_true;
        }
        if (purge.has_saved_old) {
            modp->old = purge.saved_old;
            purge.has_saved_old = false;
        }
        qrts_rwunlock_old_code(code_ix);
    }
    qrts_release_code_mod_permission();
    if (qrts_purge_funs.count)
        qrts_release_code_stage_permission();
    purge_state_reset(c_p);
    if (area)
        qrts_queue_release_literals(c_p, area);
    return result;
}

static void purge_abort_callback(void*)
{
    qrts_fun_purge_abort_finalize(qrts_purge_funs.entries, qrts_purge_funs.count);
    qrts_release_code_stage_permission();
    purge_state_reset(nullptr);
    resume_code_purger(nullptr);
}

static Term purge_abort(process* c_p, Term module)
{
    // The code prepare_on_load made old is pending on_load code again, the
    // old code it set aside old again.
    if (purge.has_saved_old) {
        const unsigned code_ix = qrts_active_code_ix();
        QrtsModule* modp = qrts_get_module(module, code_ix);
        qrts_rwlock_old_code(code_ix);
        modp->on_load = (QrtsModuleInstance*)qrts_alloc(QRTS_ALC_T_PREPARED_CODE, sizeof(QrtsModuleInstance));
        *modp->on_load = modp->old;
        modp->old = purge.saved_old;
        purge.has_saved_old = false;
        qrts_rwunlock_old_code(code_ix);
    }
    if (qrts_purge_funs.count == 0) {
        purge_state_reset(c_p);
        return am_false;
    }
    qrts_fun_purge_abort_prepare(qrts_purge_funs.entries, qrts_purge_funs.count);
    return answer_after_thread_progress(c_p, purge_abort_callback, am_false);
}

Term qrts_internal_purge_module_2(process* c_p, Term* args, QrtsCodePtr)
{
    if (c_p != qrts_code_purger)
        return fail(c_p, QRTS_FREASON_NOTSUP);
    Term module = args[0], op = args[1];
    if (!is_atom(module))
        return fail(c_p, QRTS_FREASON_BADARG);
    // One purge at a time, and complete and abort only of the module whose
    // purge is prepared. A call that breaks the protocol changes nothing:
    // the prepared purge keeps what it holds.
    if (op == am_prepare || op == am_prepare_on_load) {
        if (purge.module)
            return fail(c_p, QRTS_FREASON_BADARG);
        return purge_prepare(c_p, args, op == am_prepare_on_load);
    }
    if ((op == am_complete || op == am_abort) && purge.module && purge.module != module)
        return fail(c_p, QRTS_FREASON_BADARG);
    if (op == am_complete)
        return purge_complete(c_p, args);
    if (op == am_abort)
        return purge_abort(c_p, module);
    return fail(c_p, QRTS_FREASON_BADARG);
}

// ---------------------------------------------------------------------------
// Callers of funs whose code is being purged

const export_* qrts_suspend_process_on_pending_purge_lambda(process* c_p, qmb_fun_entry* fe)
{
    qthr_mutex_lock(&purge.mutex);
    if (fe->module == purge.module) {
        purge.suspended.push(c_p->id);
        qrts_suspend(c_p, QRTS_PROC_LOCK_MAIN, nullptr);
        qrts_bif_yield_reds(c_p);
    }
    qthr_mutex_unlock(&purge.mutex);
    return pending_purge_export;
}
