// load_nif/2 as generated code: the call goes to drux_jit_load_nif, which
// answers in X0, fails with badarg, or has the process suspended until the
// code-modification permission is free, after which it runs again.
#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

static const QrtsCodeMFA_ load_nif_mfa = {am_quimbo, am_load_nif, 2};

void DruxModuleAssembler::emit_i_load_nif()
{
    Label retry = a.newLabel(), done = a.newLabel(), failed = a.newLabel();
    a.bind(retry);
    spill_for_runtime_call(2);
    a.mov(CARG1, CUR_PROC);
    a.adr(CARG2, retry);
    add_imm(CARG3, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    emit_fragment_call((const void*)drux_jit_load_nif);
    reload_after_runtime_call(2);
    a.cbz(CARG1, done);
    a.cmp(CARG1, imm(2));
    a.b_ne(failed);
    a.adr(CARG3, retry);
    emit_fragment_jump(fragment(DruxGlobalLabel::context_switch_simplified));
    a.bind(failed);
    emit_raise_exception(retry, &load_nif_mfa);
    a.bind(done);
}
