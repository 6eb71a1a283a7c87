// STAND-IN FRAGMENTS of the global assembler: the shared fragments whose code
// comes with the emitters and runtime services that own them (calls and
// returns, exceptions and process exit, the collector's entry,
// receive, tracing, BIF and NIF calls, the slow paths of arithmetic, bit
// syntax, tests and maps). Until its owner lands, each of these stops the
// runtime with "NYI: <name>" when reached, so that code calling it fails
// loudly instead of running on. A fragment leaves this list when its
// emitter is written (a second definition of the member marks the moment).
#include "drux/jit/arm/drux_asm_global.h"

#define DRUX_NYI_FRAGMENTS(X) \
    X(debug_bp) \
    X(generic_bp_global) X(generic_bp_local)

#define DRUX_NYI_FRAGMENT(name) \
    void DruxGlobalAssembler::emit_##name() { emit_nyi_fragment(#name); }
DRUX_NYI_FRAGMENTS(DRUX_NYI_FRAGMENT)
