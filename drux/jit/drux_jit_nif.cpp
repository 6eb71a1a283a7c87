// The native side of NIF calls and of the on_load call from generated code.
#include "drux/code/drux_code_header.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_module.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/proc/qrts_scheduler.h"

typedef Term (*QrtsNifFunction)(qnif_environment* env, int argc, const Term* argv);

Term drux_jit_call_nif(process* c_p, QrtsCodePtr I, Term* reg, const void* fn, qmb_module_nif* mod_nif)
{
    const QrtsCodeMFA_* mfa = (const QrtsCodeMFA_*)((const byte*)I - sizeof(QrtsCodeMFA_));
    c_p->current_mfa = mfa;
    int arity = (int)(Uint32)mfa->arity;
    HeapFragment* live_frag_end = c_p->heap_frags;
    QrtsSchedulerData* esdp = qrts_proc_sched_data(c_p);

    qnif_environment env;
    qrts_pre_nif(&env, c_p, mod_nif, nullptr);
    esdp->current_nif = &env;
    Term result = ((QrtsNifFunction)fn)(&env, arity, reg);
    // A NIF that raised fails with what it raised, whatever it returned.
    if (env.exception_thrown)
        result = THE_NON_VALUE;
    esdp->current_nif = nullptr;
    qrts_post_nif(&env);
    return drux_jit_collect_after_call(c_p, live_frag_end, result, reg, (Uint)arity);
}

const void* drux_jit_find_on_load_function(process* c_p, Term module)
{
    const QrtsModule* modp = is_atom(module) ? qrts_get_module(module, qrts_active_code_ix()) : nullptr;
    if (!modp || !modp->on_load || !modp->on_load->code_hdr || !modp->on_load->code_hdr->on_load) {
        c_p->fail_reason = QRTS_FREASON_BADARG;
        return nullptr;
    }
    // The function's code follows its information block: 16 bytes of
    // per-function information, then the MFA.
    constexpr Uint info_size = 2 * sizeof(UWord) + sizeof(QrtsCodeMFA_);
    static_assert(info_size == 40);
    return (const byte*)modp->on_load->code_hdr->on_load + info_size;
}
