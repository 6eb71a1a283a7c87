// The stand-in emitters listed in drux/jit/arm/drux_asm_nyi.h, and the
// lambda trampoline's, which must bind its label before it stops.
#include "drux/jit/arm/drux_asm.h"

#define DRUX_NYI_EMITTER(name) \
    void DruxModuleAssembler::emit_##name(std::span<const ArgVal> args) { emit_nyi(#name); }
DRUX_NYI_EMITTERS(DRUX_NYI_EMITTER)

void DruxModuleAssembler::emit_i_lambda_trampoline(const ArgLambda& lambda, const ArgLabel& body,
                                                   const ArgWord& arity, const ArgWord& num_free)
{
    // The fun entry's address is this label, so it must be bound for the
    // module to load; unpacking the environment comes with the funs.
    bind_veneer_target(lambdas.at((int)lambda.value).trampoline);
    emit_nyi("i_lambda_trampoline");
}
