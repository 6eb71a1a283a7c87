// The stand-in emitters listed in drux/jit/arm/drux_asm_nyi.h.
#include "drux/jit/arm/drux_asm.h"

#define DRUX_NYI_EMITTER(name) \
    void DruxModuleAssembler::emit_##name(std::span<const ArgVal> args) { emit_nyi(#name); }
DRUX_NYI_EMITTERS(DRUX_NYI_EMITTER)
