// Rescheduled and dirty NIF calls (see qrts_nif_sched.h).
#include "drux/nif/qrts_nif_sched.h"

#include <cstring>

#include "drux/code/drux_ops.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "sys/posix/qrts_exit.h"

static constexpr Uint32 DIRTY_FLAGS = QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC;

void qrts_nfunc_hold_env_lib(QrtsNativeFunc* nep, qnif_environment_t* env)
{
    if (!nep->trampoline.module_nif && env->mod_nif) {
        nep->trampoline.module_nif = env->mod_nif;
        qrts_nif_lib_code_hold(env->mod_nif);
    }
}

// Moves p to the dirty run queue of the given kind at its next schedule.
static void set_dirty_flag(process* p, Uint32 dirty)
{
    // No barrier: the scheduler reads the flags under the run-queue lock
    // when the process is scheduled out, which orders them after this.
    Uint32 state = (Uint32)qthr_atomic32_read(&p->state);
    for (;;) {
        Uint32 act = (Uint32)qthr_atomic32_cmpxchg(&p->state, (Sint32)((state & ~DIRTY_FLAGS) | dirty), (Sint32)state);
        if (act == state)
            return;
        state = act;
    }
}

// The real process of an env's process and the shadow, when the env frames
// a call on a dirty scheduler's shadow.
static process* real_proc(qnif_environment_t* env, process** shadow)
{
    process* p = env->proc;
    if (p->fixed_flags & QRTS_PROC_FIXED_DIRTY_SHADOW) {
        *shadow = p;
        return p->real_proc;
    }
    *shadow = nullptr;
    return p;
}

// The executor of a flags-0 reschedule, called by the trampoline like a NIF:
// the requested function, then the end of the rescheduled call unless it
// rescheduled again.
static QmbNifTerm nif_executor(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    process* p = env->proc;
    QrtsNativeFunc* nep = qrts_proc_nfunc(p);
    auto fp = (QrtsNifFunction)nep->trampoline.ifunc;
    Term result = fp(env, argc, argv);
    if (result == THE_NON_VALUE && !env->exception_thrown && p->fail_reason == QRTS_FREASON_TRAP)
        return result;
    if (result == THE_NON_VALUE) {
        qrts_nfunc_cleanup_nif_mod(nep);
        p->fail_reason |= QRTS_FREASON_F_RESTORE_NFUNC;
    } else {
        p->current_mfa = nep->saved_current;
        nep->saved_argc = -1;
        qrts_nfunc_cleanup_nif_mod(nep);
    }
    return result;
}

QmbNifTerm qnif_schedule_nif(qnif_environment_t* env, const char* fun_name, int flags, QrtsNifFunction fp, int argc,
                             const QmbNifTerm argv[])
{
    if (argc >= 256)
        return qnif_make_badarg(env);
    Term name = qnif_make_atom(env, fun_name);
    if (name == THE_NON_VALUE)
        return name;
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (!esdp)
        return qnif_make_badarg(env);
    if (flags > QMB_NIF_DIRTY_JOB_IO_BOUND + 1 || flags < 0)
        return qnif_make_badarg(env);

    process* shadow;
    process* p = real_proc(env, &shadow);
    if (shadow)
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    const QrtsCodeMFA_* mfa = p->current_mfa;
    // The continuation of the original call: the return address on top of
    // the stack.
    QrtsCodePtr pc = (QrtsCodePtr)(shadow ? shadow : p)->stop[0];
    QrtsNativeFunc* nep;
    if (flags == 0) {
        nep = qrts_nfunc_schedule(p, shadow, mfa, pc, DRUX_OP_call_nif_WWW, qrts_nfunc_fn(nif_executor),
                                  (const void*)fp, mfa->module, name, argc, (const Term*)argv);
    } else {
        set_dirty_flag(p, flags == QMB_NIF_DIRTY_JOB_CPU_BOUND ? QRTS_PSFLG_DIRTY_CPU_PROC : QRTS_PSFLG_DIRTY_IO_PROC);
        nep = qrts_nfunc_schedule(p, shadow, mfa, pc, DRUX_OP_call_nif_WWW, qrts_nfunc_fn(fp), nullptr,
                                  mfa->module, name, argc, (const Term*)argv);
    }
    qrts_nfunc_hold_env_lib(nep, env);
    if (shadow)
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
    return THE_NON_VALUE;
}

// Called like the NIF it stands for: the call moves, with its arguments, to
// a dirty scheduler of the given kind.
static QmbNifTerm dirty_wrapper(qnif_environment_t* env, int argc, const QmbNifTerm argv[], Uint32 dirty)
{
    process* shadow;
    process* p = real_proc(env, &shadow);
    // The stub that called the wrapper (the function's own body, or the
    // loader's image of it during an early call) lies behind the MFA.
    const QrtsCodeMFA_* mfa = p->current_mfa;
    QrtsNifFunction real;
    memcpy(&real, (const byte*)(mfa + 1) + QRTS_NIF_STUB_DIRTY, sizeof real);
    set_dirty_flag(p, dirty);
    QrtsCodePtr pc = (QrtsCodePtr)(shadow ? shadow : p)->stop[0];
    QrtsNativeFunc* nep = qrts_nfunc_schedule(p, shadow, mfa, pc, DRUX_OP_call_nif_WWW, qrts_nfunc_fn(real),
                                              nullptr, mfa->module, mfa->function, argc, (const Term*)argv);
    qrts_nfunc_hold_env_lib(nep, env);
    return THE_NON_VALUE;
}

QmbNifTerm qrts_nif_dirty_cpu_wrapper(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return dirty_wrapper(env, argc, argv, QRTS_PSFLG_DIRTY_CPU_PROC);
}

QmbNifTerm qrts_nif_dirty_io_wrapper(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return dirty_wrapper(env, argc, argv, QRTS_PSFLG_DIRTY_IO_PROC);
}

int qnif_consume_timeslice(qnif_environment_t* env, int percent)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (esdp && esdp->type != QRTS_SCHED_TYPE_NORMAL)
        return 0;
    if (percent < 1)
        percent = 1;
    else if (percent > 100)
        percent = 100;
    process* p = env->proc;
    Sint32 reds = p->reds_left - 40 * percent;
    p->reds_left = reds < 0 ? 0 : reds;
    return p->reds_left == 0;
}

int qnif_thread_type(void)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    if (!esdp)
        return 0;
    switch (esdp->type) {
    case QRTS_SCHED_TYPE_NORMAL:
        return 1;
    case QRTS_SCHED_TYPE_DIRTY_CPU:
        return 2;
    case QRTS_SCHED_TYPE_DIRTY_IO:
        return 3;
    default:
        QRTS_INTERNAL_ERROR("Invalid scheduler type");
    }
}
