// The numbers of the shared code fragments of the global assembler
// (drux/jit/arm/drux_asm_global.h) and of the labels bound inside them, by
// which module code looks up their addresses.
#pragma once

// The fragments in assembly order (numbers 0 .. 94), then the labels that
// fragments bind inside their code (95 .. 98), with the fragment that binds
// each. X(number, name) and I(number, name, owner).
#define DRUX_GLOBAL_LABELS(X, I) \
    X(0, apply_fun_shared) X(1, arith_compare_shared) X(2, bif_nif_epilogue) X(3, bif_export_trap) \
    X(4, bif_bit_size_body) X(5, bif_byte_size_body) X(6, bif_element_body_shared) \
    X(7, bif_element_guard_shared) X(8, bif_is_eq_exact_shared) X(9, bif_is_ne_exact_shared) \
    X(10, bif_tuple_size_body) X(11, bif_tuple_size_guard) X(12, bs_create_bin_error_shared) \
    X(13, bs_get_tail_shared) X(14, bs_get_utf8_shared) X(15, bs_get_utf8_short_shared) \
    X(16, bs_init_bits_shared) X(17, bs_size_check_shared) X(18, call_bif_shared) X(19, call_light_bif_shared) \
    X(20, call_nif_yield_helper) X(21, catch_end_shared) X(22, call_nif_early) X(23, call_nif_shared) \
    X(24, check_float_error) X(25, construct_utf8_shared) X(26, debug_bp) X(27, dispatch_bif) \
    X(28, dispatch_nif) X(29, dispatch_return) X(30, dispatch_save_calls_export) X(31, dispatch_save_calls_fun) \
    X(32, export_trampoline) X(33, fconv_shared) X(34, get_sint64_shared) X(35, handle_and_error) \
    X(36, handle_call_fun_error) X(37, handle_element_error_shared) X(38, handle_hd_error) \
    X(39, handle_map_get_badkey) X(40, handle_map_get_badmap) X(41, handle_map_size_error) \
    X(42, handle_node_error) X(43, handle_not_error) X(44, handle_or_error) X(45, handle_tl_error) \
    X(46, garbage_collect) X(47, generic_bp_global) X(48, generic_bp_local) X(49, i_band_body_shared) \
    X(50, i_bnot_body_shared) X(51, i_bnot_guard_shared) X(52, i_bor_body_shared) X(53, i_bif_body_shared) \
    X(54, i_bif_guard_shared) X(55, i_breakpoint_trampoline_shared) X(56, i_bsr_body_shared) \
    X(57, i_bsl_body_shared) X(58, i_func_info_shared) X(59, i_get_map_element_shared) \
    X(60, i_get_map_element_hash_shared) X(61, i_length_guard_shared) X(62, i_length_body_shared) \
    X(63, i_line_breakpoint_trampoline_shared) X(64, i_loop_rec_shared) X(65, i_test_yield_shared) \
    X(66, i_bxor_body_shared) X(67, int128_to_big_shared) X(68, int_div_rem_body_shared) \
    X(69, int_div_rem_guard_shared) X(70, is_eq_exact_list_shared) X(71, is_eq_exact_shallow_boxed_shared) \
    X(72, is_in_range_shared) X(73, is_ge_lt_shared) X(74, minus_body_shared) X(75, mul_add_body_shared) \
    X(76, mul_add_guard_shared) X(77, mul_body_shared) X(78, mul_guard_shared) X(79, new_map_shared) \
    X(80, plus_body_shared) X(81, process_exit) X(82, process_main) X(83, raise_exception) \
    X(84, raise_exception_null_exp) X(85, raise_exception_shared) X(86, raise_shared) X(87, store_unaligned) \
    X(88, unloaded_fun) X(89, unary_minus_body_shared) X(90, update_map_assoc_shared) \
    X(91, update_map_single_assoc_shared) X(92, update_map_exact_guard_shared) \
    X(93, update_map_exact_body_shared) X(94, update_map_single_exact_body_shared) \
    I(95, context_switch, process_main) I(96, context_switch_simplified, process_main) \
    I(97, do_schedule, process_main) I(98, i_line_breakpoint_cleanup, i_line_breakpoint_trampoline_shared)

// Each entry takes the number written beside it, not its position: process_main is 82, and
// do_schedule, bound inside it, is 97. The numbers are kept by hand. C++ accepts two enumerators
// with one value, so a repeated number would compile and make two names stand for the same label,
// while a skipped number would leave an index without a name.
enum class DruxGlobalLabel : int {
#define DRUX_GLOBAL_X(n, name) name = n,
// The owner is dropped here, so in the enum an interior label differs from a fragment only by its
// number, 95 or more. Both helper macros are undefined after the enum, so the list can be expanded
// again with other definitions.
#define DRUX_GLOBAL_I(n, name, owner) name = n,
    DRUX_GLOBAL_LABELS(DRUX_GLOBAL_X, DRUX_GLOBAL_I)
#undef DRUX_GLOBAL_X
#undef DRUX_GLOBAL_I
};
// Numbers below this are fragments, the last being 94. The first interior label, context_switch,
// sits at exactly 95, so adding a fragment means moving the interior labels up as well as raising
// this constant.
inline constexpr int DRUX_GLOBAL_FRAGMENTS = 95;
// One past the highest number, 98, so an array of this length can be indexed by every label. It is
// 95 fragments plus 4 interior labels, a literal that does not follow the list by itself.
inline constexpr int DRUX_GLOBAL_LABEL_COUNT = 99;
