// The native side of load_nif/2 called from generated code.
#include "drux/jit/drux_jit_runtime.h"
#include "drux/load/qrts_code_change.h"
#include "drux/nif/qrts_nif_load.h"

// Takes the code modification permission first. Answers 2 without it, leaving both arguments live
// in reg, 1 with badarg for a non-value, or 0 with the result in reg[0].
int drux_jit_load_nif(process* c_p, QrtsCodePtr I, Term* reg)
{
    if (!qrts_try_seize_code_mod_permission(c_p)) {
        c_p->current_mfa = nullptr;
        c_p->live_args = 2;
        return 2;
    }
    Term result = qrts_load_nif(c_p, I, reg[0], reg[1]);
    qrts_release_code_mod_permission();
    if (result == THE_NON_VALUE) {
        c_p->fail_reason = QRTS_FREASON_BADARG;
        return 1;
    }
    reg[0] = result;
    return 0;
}
