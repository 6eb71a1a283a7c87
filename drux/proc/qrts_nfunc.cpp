// The native-function record.
#include "drux/proc/qrts_nfunc.h"

#include <cstddef>

#include "drux/gc/qrts_gc_deps.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_bif_trap.h"
#include "drux/proc/qrts_sched_registers.h"
#include "drux/proc/qrts_scheduler.h"

void (*qrts_nfunc_lib_release_hook)(void* module_nif) QRTS_LOW_WRITE;

void qrts_nfunc_cleanup_nif_mod(QrtsNativeFunc* nep)
{
    // The pointer is cleared before the hook runs, so the hold is dropped once and a second call
    // does nothing.
    if (void* lib = nep->trampoline.module_nif) {
        nep->trampoline.module_nif = nullptr;
        qrts_nfunc_lib_release_hook(lib);
    }
}

QrtsNativeFunc* qrts_new_proc_nfunc(process* p, int argc)
{
    size_t size = offsetof(QrtsNativeFunc, argv) + (size_t)argc * sizeof(Term);
    auto* nep = (QrtsNativeFunc*)qrts_alloc(QRTS_ALC_T_NFUNC_TRAP_WRAPPER, size);
    *nep = QrtsNativeFunc{};
    // -1 marks the record as free; the cleared record would otherwise read as an armed call with 0
    // saved arguments.
    nep->saved_argc = -1;
    nep->argv_capacity = (Uint32)argc;
    if (void* old = qrts_psd_set(p, QRTS_PSD_NFUNC_TRAP_WRAPPER, nep))
        qrts_free(QRTS_ALC_T_NFUNC_TRAP_WRAPPER, old);
    return nep;
}

void qrts_destroy_nfunc(process* p)
{
    if (auto* nep = (QrtsNativeFunc*)qrts_psd_get(p, QRTS_PSD_NFUNC_TRAP_WRAPPER)) {
        qrts_psd_set(p, QRTS_PSD_NFUNC_TRAP_WRAPPER, nullptr);
        qrts_nfunc_cleanup_nif_mod(nep);
        qrts_free(QRTS_ALC_T_NFUNC_TRAP_WRAPPER, nep);
    }
}

QrtsNativeFunc* qrts_nfunc_schedule(process* p, process* shadow, const QrtsCodeMFA_* mfa, QrtsCodePtr pc,
                                    UWord instr, QrtsBifFunction dfunc, const void* ifunc, Term module,
                                    Term function, int argc, const Term* argv)
{
    QrtsSchedulerData* esdp = qrts_proc_sched_data(shadow ? shadow : p);
    if (!shadow)
        qrts_bif_yield_reds(p);

    QrtsNativeFunc* nep = qrts_proc_nfunc(p);
    // Only a missing record, or a free one too small for the arguments, is replaced. An armed
    // record is kept, since it holds the original call; a later reschedule (mfa null) therefore
    // needs a record to exist already.
    if (mfa && (!nep || (nep->saved_argc < 0 && nep->argv_capacity < mfa->arity)))
        nep = qrts_new_proc_nfunc(p, (int)mfa->arity);
    QRTS_ASSERT_ALWAYS(nep);

    Term* x = esdp->registers->x_reg_array;
    if (nep->saved_argc < 0) {
        // The first schedule of this call: what it ends or fails with.
        Uint saved = mfa ? mfa->arity : 0;
        // The original arguments have to be saved before the loop below overwrites the same x
        // registers with those of the next call.
        for (Uint i = 0; i < saved; i++)
            nep->argv[i] = x[i];
        nep->saved_pc = pc;
        nep->saved_mfa = mfa;
        nep->saved_current = p->current_mfa;
        nep->saved_argc = (Sint32)saved;
        nep->trampoline.module_nif = nullptr;
    }
    if (argv != x) {
        for (int i = 0; i < argc; i++)
            x[i] = argv[i];
    }

    nep->trampoline.mfa = QrtsCodeMFA_{module, function, (Uint)argc};
    nep->trampoline.op = instr;
    nep->trampoline.dfunc = dfunc;
    nep->trampoline.ifunc = ifunc;

    process* runner = shadow ? shadow : p;
    runner->live_args = (byte)argc;
    runner->fail_reason = QRTS_FREASON_TRAP;
    // Execution continues at op inside the record itself, so the record must stay in place until
    // the trampoline has run.
    runner->pc = &nep->trampoline.op;
    return nep;
}

void qrts_gc_nfunc_roots(process* p, QrtsGcRootFn fn, void* arg)
{
    QrtsNativeFunc* nep = qrts_proc_nfunc(p);
    // A free record (-1) and a call without arguments have nothing to report; argv beyond
    // saved_argc is never written, so it must not be scanned.
    if (nep && nep->saved_argc > 0)
        fn(arg, nep->argv, (Uint)nep->saved_argc);
}
