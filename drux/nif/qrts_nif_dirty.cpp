// The dirty scheduler's call of a NIF and the hand-back of its outcome to a
// normal scheduler (see qrts_nif_sched.h).
#include "drux/bif/qrts_bif_dirty.h"
#include "drux/code/drux_ops.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_halt.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/nif/qrts_nif_sched.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"

// Back on a normal scheduler after a dirty NIF raised: the exception, with
// the original call restored by error handling.
static QmbNifTerm dirty_nif_exception(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QrtsNativeFunc* nep = qrts_proc_nfunc(env->proc);
    qrts_nfunc_cleanup_nif_mod(nep);
    // argv[0] is the reason, which hand_back passed along as the callback's single argument.
    Term res = qnif_raise_exception(env, argv[0]);
    // Must follow the raise, which assigns fail_reason outright and would wipe out a flag set
    // earlier.
    env->proc->fail_reason |= QRTS_FREASON_F_RESTORE_NFUNC;
    return res;
}

// Back on a normal scheduler after a dirty NIF returned: its value.
static QmbNifTerm dirty_nif_finalizer(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    process* p = env->proc;
    QrtsNativeFunc* nep = qrts_proc_nfunc(p);
    p->current_mfa = nep->saved_current;
    nep->saved_argc = -1;
    qrts_nfunc_cleanup_nif_mod(nep);
    return argv[0];
}

// Entered with p's main lock held and left with it held; in between the lock is released while the
// native code runs.
int qrts_call_dirty_nif(QrtsSchedulerData* esdp, process* p, QrtsCodePtr I, Term* reg)
{
    QrtsNativeFunc* nep = qrts_proc_nfunc(p);
    QrtsNifFunction fn = qrts_nfunc_nif(nep->trampoline.dfunc);
    auto* lib = (qmb_module_nif*)nep->trampoline.module_nif;
    int argc = (int)nep->trampoline.mfa.arity;

    // The shadow stands in for p during the call: exceptions and the environment's allocations go
    // to it, and the outcome is copied to p once the lock is held again.
    process* shadow = qrts_dirty_shadow_enter(esdp, p);
    shadow->fail_reason = 0;
    shadow->fvalue = NIL;
    qnif_environment env;
    qrts_pre_nif(&env, shadow, lib, nullptr);
    esdp->current_nif = &env;
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);

    Term result;
    if (lib && (lib->flags & QRTS_NIF_LIB_DELAY_HALT)) {
        qrts_nif_delay_halt_call_begin(esdp);
        result = fn(&env, argc, (const Term*)reg);
        qrts_nif_delay_halt_call_end(esdp);
    } else {
        result = fn(&env, argc, (const Term*)reg);
    }

    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    esdp->current_nif = nullptr;
    // Read after relocking, since p may have begun to exit during the call. In that case the
    // result is dropped and nothing is scheduled.
    Uint32 state = qrts_proc_read_state(p);
    if (!(state & QRTS_PSFLG_EXITING)) {
        auto hand_back = [&](QrtsNifFunction callback, Term name, Term arg) {
            QrtsNativeFunc* n = qrts_nfunc_schedule(p, shadow, nullptr, nullptr, DRUX_OP_call_nif_WWW,
                                                    qrts_nfunc_fn(callback), nullptr, am_qrts_internal, name, 1,
                                                    &arg);
            qrts_nfunc_hold_env_lib(n, &env);
        };
        // A non-value is accepted only with a raised exception or with the trap reason; otherwise
        // it becomes an error with reason badreturn.
        if (result == THE_NON_VALUE && !env.exception_thrown && shadow->fail_reason != QRTS_FREASON_TRAP) {
            // Neither a value nor an exception nor a reschedule.
            env.exception_thrown = 1;
            shadow->fail_reason = QRTS_FREASON_ERROR;
            shadow->fvalue = am_badreturn;
        }
        // One outcome matches neither branch: a non-value with the trap reason, where the NIF has
        // scheduled its own continuation and that one stays in place.
        if (result == THE_NON_VALUE && env.exception_thrown)
            hand_back(dirty_nif_exception, am_dirty_nif_exception, shadow->fvalue);
        else if (result != THE_NON_VALUE)
            hand_back(dirty_nif_finalizer, am_dirty_nif_finalizer, result);
        // Copied after hand_back, which is given the shadow, so that p also receives what the
        // scheduling left there.
        p->fail_reason = shadow->fail_reason;
        p->fvalue = shadow->fvalue;
        p->pc = shadow->pc;
        p->live_args = shadow->live_args;
    }
    // Has to run before the shadow is left, because it flushes the window into env.proc, which is
    // the shadow.
    qrts_post_nif(&env);
    qrts_dirty_shadow_leave(p, shadow);
    return (state & QRTS_PSFLG_EXITING) != 0;
}

