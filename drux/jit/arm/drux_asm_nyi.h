// STAND-IN EMITTERS of the module assembler: the instructions whose emitters
// come with the Parts of the JIT that own them (calls and returns,
// exceptions, funs, receive, multi-way branches, tracing, arithmetic, bit
// syntax, BIF and NIF calls, tests, guards, maps and floats). Until its
// owner lands, each emits a call that stops the runtime with
// "NYI: <instruction>" when the code is reached, so a module using it loads
// but fails loudly where it would run the instruction. An instruction leaves
// this list when its emitter is written (a second declaration of the member
// marks the moment).
#pragma once

#define DRUX_NYI_EMITTERS(X) \
    X(fconv) \
    X(bs_get_integer2) X(bs_test_tail2) X(bs_test_unit) X(bs_init_writable) \
    X(bs_get_tail) X(bs_set_position) \
    X(nif_start) X(update_record) \
    X(i_call_trace_return) X(i_return_to_trace) \
    X(call_nif) X(return_trace) X(i_load_nif) X(i_call_on_load_function) \
    X(i_apply_fun) X(i_apply_fun_last) \
    X(i_apply_fun_only) X(i_hibernate) \
    X(i_call_fun) X(i_call_fun_last) X(i_call_fun2) X(i_call_fun2_last) X(i_make_fun3) \
    X(i_lambda_error) X(i_bs_match) X(i_bs_match_test_heap) X(i_bs_match_string) \
    X(i_bs_get_bin_and_tail) X(i_bs_get_binary2) X(i_bs_get_binary_all2) X(i_bs_get_float2) X(i_bs_skip_bits2) \
    X(i_bs_start_match3) X(i_bs_get_position) X(i_bs_get_utf8) X(i_bs_skip_utf8) X(i_bs_get_utf16) \
    X(i_bs_skip_utf16) X(i_bs_validate_unicode_retract) X(i_bs_create_bin) X(fstore) X(fload) X(i_fadd) \
    X(i_fsub) X(i_fmul) X(i_fdiv) X(i_fnegate) X(new_map) X(i_new_small_map_lit) X(update_map_assoc) \
    X(update_map_exact) X(i_get_map_elements) X(i_get_map_element_hash) X(i_get_map_element) \
    X(update_record_in_place)
