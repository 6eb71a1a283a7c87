// STAND-IN FRAGMENTS of the global assembler: the shared fragments whose code
// comes with the emitters and runtime services that own them (calls and
// returns, exceptions and process exit, the collector's entry, funs,
// receive, tracing, BIF and NIF calls, the slow paths of arithmetic, bit
// syntax, tests and maps). Until its owner lands, each of these stops the
// runtime with "NYI: <name>" when reached, so that code calling it fails
// loudly instead of running on. A fragment leaves this list when its
// emitter is written (a second definition of the member marks the moment).
#include "drux/jit/arm/drux_asm_global.h"

#define DRUX_NYI_FRAGMENTS(X) \
    X(apply_fun_shared) \
    X(bs_create_bin_error_shared) \
    X(bs_get_tail_shared) X(bs_get_utf8_shared) X(bs_get_utf8_short_shared) X(bs_init_bits_shared) \
    X(bs_size_check_shared) X(call_nif_yield_helper) \
    X(call_nif_early) X(call_nif_shared) X(check_float_error) X(construct_utf8_shared) \
    X(debug_bp) X(dispatch_nif) \
    X(dispatch_save_calls_fun) X(fconv_shared) X(get_sint64_shared) \
    X(handle_call_fun_error) X(generic_bp_global) X(generic_bp_local) \
    X(i_get_map_element_shared) X(i_get_map_element_hash_shared) \
    X(new_map_shared) \
    X(store_unaligned) X(unloaded_fun) \
    X(update_map_assoc_shared) X(update_map_single_assoc_shared) X(update_map_exact_guard_shared) \
    X(update_map_exact_body_shared) X(update_map_single_exact_body_shared)

#define DRUX_NYI_FRAGMENT(name) \
    void DruxGlobalAssembler::emit_##name() { emit_nyi_fragment(#name); }
DRUX_NYI_FRAGMENTS(DRUX_NYI_FRAGMENT)
