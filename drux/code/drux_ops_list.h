// The instruction set of the module format, as one list.
//
// Every generic instruction, in generic-opcode order, followed by its specific
// variants in the order selection tries them:
//
//   OP(number, name, arity, transform)  a generic instruction; transform is T
//                                       when the load-time transformations must
//                                       be offered it before selection, _ if not
//   VAR(name, signature)                a specific variant of the preceding OP:
//                                       the specific instruction "name_signature",
//                                       one signature letter per operand
//   VAR0(name)                          the variant of an instruction without
//                                       operands: the specific instruction "name"
//
// (The macro parameters must not be single letters: a signature such as S is
// an argument token too.)
//
// ORDER MATTERS: the number of an OP row is its generic opcode, and rows 1..184
// are the opcode bytes of the compact instruction stream in module files.
// drux/code/drux_ops.h turns this list into the enums DruxGenOp and DruxSpecificOp
// and the tables gen_opc and opc (specific instructions numbered in byte order
// of their generic names) and checks the list at compile time.
#pragma once

// Feeds every row of the instruction set to three macros that the user supplies, and produces
// nothing by itself. drux_ops.h expands it once for the generic opcode enum, once for the array
// from which build() makes both tables, and once for the enum of specific numbers, so one edit
// here changes all of them together. A variant carries no opcode: build() attaches it to the
// nearest OP row before it and compares the names, so variants have to stay directly behind their
// instruction. At load time drux_select_specific sees the result through gen_opc and opc.
#define DRUX_OPS_LIST(OP, VAR, VAR0) \
    OP(  1, label, 1, T) VAR(label, L)                                                       \
    OP(  2, func_info, 3, T)                                                                 \
    OP(  3, int_code_end, 0, _) VAR0(int_code_end)                                           \
    OP(  4, call, 2, T)                                                                      \
    OP(  5, call_last, 3, T)                                                                 \
    OP(  6, call_only, 2, T)                                                                 \
    OP(  7, call_ext, 2, T)                                                                  \
    OP(  8, call_ext_last, 3, T)                                                             \
    OP(  9, bif0, 2, T)                                                                      \
    OP( 10, bif1, 4, T)                                                                      \
    OP( 11, bif2, 5, T)                                                                      \
    OP( 12, allocate, 2, _) VAR(allocate, tt)                                                \
    OP( 13, allocate_heap, 3, _) VAR(allocate_heap, tIt)                                     \
    OP( 14, allocate_zero, 2, _)                                                             \
    OP( 15, allocate_heap_zero, 3, _)                                                        \
    OP( 16, test_heap, 2, _) VAR(test_heap, It)                                              \
    OP( 17, init, 1, _)                                                                      \
    OP( 18, deallocate, 1, _) VAR(deallocate, t)                                             \
    OP( 19, return, 0, _) VAR0(return)                                                       \
    OP( 20, send, 0, _) VAR0(send)                                                           \
    OP( 21, remove_message, 0, _) VAR0(remove_message)                                       \
    OP( 22, timeout, 0, _) VAR0(timeout)                                                     \
    OP( 23, loop_rec, 2, T)                                                                  \
    OP( 24, loop_rec_end, 1, _) VAR(loop_rec_end, f)                                         \
    OP( 25, wait, 1, T)                                                                      \
    OP( 26, wait_timeout, 2, T)                                                              \
    OP( 27, m_plus, 4, _)                                                                    \
    OP( 28, m_minus, 4, _)                                                                   \
    OP( 29, m_times, 4, _)                                                                   \
    OP( 30, m_div, 4, _)                                                                     \
    OP( 31, int_div, 4, _)                                                                   \
    OP( 32, int_rem, 4, _)                                                                   \
    OP( 33, int_band, 4, _)                                                                  \
    OP( 34, int_bor, 4, _)                                                                   \
    OP( 35, int_bxor, 4, _)                                                                  \
    OP( 36, int_bsl, 4, _)                                                                   \
    OP( 37, int_bsr, 4, _)                                                                   \
    OP( 38, int_bnot, 3, _)                                                                  \
    OP( 39, is_lt, 3, _) VAR(is_lt, fss)                                                     \
    OP( 40, is_ge, 3, T) VAR(is_ge, fss)                                                     \
    OP( 41, is_eq, 3, T) VAR(is_eq, fss)                                                     \
    OP( 42, is_ne, 3, T) VAR(is_ne, fss)                                                     \
    OP( 43, is_eq_exact, 3, T) VAR(is_eq_exact, fss)                                         \
    OP( 44, is_ne_exact, 3, T) VAR(is_ne_exact, fss)                                         \
    OP( 45, is_integer, 2, T) VAR(is_integer, fs)                                            \
    OP( 46, is_float, 2, _) VAR(is_float, fs)                                                \
    OP( 47, is_number, 2, _) VAR(is_number, fs)                                              \
    OP( 48, is_atom, 2, T) VAR(is_atom, fs)                                                  \
    OP( 49, is_pid, 2, _) VAR(is_pid, fs)                                                    \
    OP( 50, is_reference, 2, _) VAR(is_reference, fs)                                        \
    OP( 51, is_port, 2, _) VAR(is_port, fs)                                                  \
    OP( 52, is_nil, 2, T) VAR(is_nil, fS)                                                    \
    OP( 53, is_binary, 2, _) VAR(is_binary, fs)                                              \
    OP( 54, is_constant, 2, _)                                                               \
    OP( 55, is_list, 2, _) VAR(is_list, fs)                                                  \
    OP( 56, is_nonempty_list, 2, T) VAR(is_nonempty_list, fS)                                \
    OP( 57, is_tuple, 2, T)                                                                  \
    OP( 58, test_arity, 3, T)                                                                \
    OP( 59, select_val, 3, T)                                                                \
    OP( 60, select_tuple_arity, 3, T)                                                        \
    OP( 61, jump, 1, _) VAR(jump, f)                                                         \
    OP( 62, catch, 2, _) VAR(catch, yH)                                                      \
    OP( 63, catch_end, 1, _) VAR(catch_end, y)                                               \
    OP( 64, move, 2, T)                                                                      \
    OP( 65, get_list, 3, _) VAR(get_list, Sdd)                                               \
    OP( 66, get_tuple_element, 3, T)                                                         \
    OP( 67, set_tuple_element, 3, _) VAR(set_tuple_element, sSP)                             \
    OP( 68, put_string, 3, _)                                                                \
    OP( 69, put_list, 3, T) VAR(put_list, ssd)                                               \
    OP( 70, put_tuple, 2, _)                                                                 \
    OP( 71, put, 1, _)                                                                       \
    OP( 72, badmatch, 1, _) VAR(badmatch, s)                                                 \
    OP( 73, if_end, 0, _) VAR0(if_end)                                                       \
    OP( 74, case_end, 1, _) VAR(case_end, s)                                                 \
    OP( 75, call_fun, 1, T)                                                                  \
    OP( 76, make_fun, 3, _)                                                                  \
    OP( 77, is_function, 2, T) VAR(is_function, fS)                                          \
    OP( 78, call_ext_only, 2, T)                                                             \
    OP( 79, bs_start_match, 2, _)                                                            \
    OP( 80, bs_get_integer, 5, _)                                                            \
    OP( 81, bs_get_float, 5, _)                                                              \
    OP( 82, bs_get_binary, 5, _)                                                             \
    OP( 83, bs_skip_bits, 4, _)                                                              \
    OP( 84, bs_test_tail, 2, _)                                                              \
    OP( 85, bs_save, 1, _)                                                                   \
    OP( 86, bs_restore, 1, _)                                                                \
    OP( 87, bs_init, 2, _)                                                                   \
    OP( 88, bs_final, 2, _)                                                                  \
    OP( 89, bs_put_integer, 5, _)                                                            \
    OP( 90, bs_put_binary, 5, _)                                                             \
    OP( 91, bs_put_float, 5, _)                                                              \
    OP( 92, bs_put_string, 2, _)                                                             \
    OP( 93, bs_need_buf, 1, _)                                                               \
    OP( 94, fclearerror, 0, _)                                                               \
    OP( 95, fcheckerror, 1, _)                                                               \
    OP( 96, fmove, 2, T)                                                                     \
    OP( 97, fconv, 2, _) VAR(fconv, sl)                                                      \
    OP( 98, fadd, 4, T)                                                                      \
    OP( 99, fsub, 4, T)                                                                      \
    OP(100, fmul, 4, T)                                                                      \
    OP(101, fdiv, 4, T)                                                                      \
    OP(102, fnegate, 3, T)                                                                   \
    OP(103, make_fun2, 1, _)                                                                 \
    OP(104, try, 2, T)                                                                       \
    OP(105, try_end, 1, T) VAR(try_end, y)                                                   \
    OP(106, try_case, 1, _) VAR(try_case, y)                                                 \
    OP(107, try_case_end, 1, _) VAR(try_case_end, s)                                         \
    OP(108, raise, 2, _) VAR(raise, ss)                                                      \
    OP(109, bs_init2, 6, _)                                                                  \
    OP(110, bs_bits_to_bytes, 3, _)                                                          \
    OP(111, bs_add, 5, _)                                                                    \
    OP(112, apply, 1, _) VAR(apply, t)                                                       \
    OP(113, apply_last, 2, _) VAR(apply_last, tt)                                            \
    OP(114, is_boolean, 2, _) VAR(is_boolean, fs)                                            \
    OP(115, is_function2, 3, _) VAR(is_function2, fss)                                       \
    OP(116, bs_start_match2, 5, _)                                                           \
    OP(117, bs_get_integer2, 7, _) VAR(bs_get_integer2, fStsttd)                             \
    OP(118, bs_get_float2, 7, T)                                                             \
    OP(119, bs_get_binary2, 7, T)                                                            \
    OP(120, bs_skip_bits2, 5, T)                                                             \
    OP(121, bs_test_tail2, 3, T) VAR(bs_test_tail2, fSW)                                     \
    OP(122, bs_save2, 2, _)                                                                  \
    OP(123, bs_restore2, 2, _)                                                               \
    OP(124, gc_bif1, 5, T)                                                                   \
    OP(125, gc_bif2, 6, T)                                                                   \
    OP(126, bs_final2, 2, _)                                                                 \
    OP(127, bs_bits_to_bytes2, 2, _)                                                         \
    OP(128, put_literal, 2, _)                                                               \
    OP(129, is_bitstr, 2, T)                                                                 \
    OP(130, bs_context_to_binary, 1, _)                                                      \
    OP(131, bs_test_unit, 3, _) VAR(bs_test_unit, fSt)                                       \
    OP(132, bs_match_string, 4, T)                                                           \
    OP(133, bs_init_writable, 0, _) VAR0(bs_init_writable)                                   \
    OP(134, bs_append, 8, _)                                                                 \
    OP(135, bs_private_append, 6, _)                                                         \
    OP(136, trim, 2, _) VAR(trim, tt)                                                        \
    OP(137, bs_init_bits, 6, _)                                                              \
    OP(138, bs_get_utf8, 5, T)                                                               \
    OP(139, bs_skip_utf8, 4, T)                                                              \
    OP(140, bs_get_utf16, 5, T)                                                              \
    OP(141, bs_skip_utf16, 4, T)                                                             \
    OP(142, bs_get_utf32, 5, T)                                                              \
    OP(143, bs_skip_utf32, 4, T)                                                             \
    OP(144, bs_utf8_size, 3, _)                                                              \
    OP(145, bs_put_utf8, 3, _)                                                               \
    OP(146, bs_utf16_size, 3, _)                                                             \
    OP(147, bs_put_utf16, 3, _)                                                              \
    OP(148, bs_put_utf32, 3, _)                                                              \
    OP(149, on_load, 0, _) VAR0(on_load)                                                     \
    OP(150, recv_mark, 1, _)                                                                 \
    OP(151, recv_set, 1, _)                                                                  \
    OP(152, gc_bif3, 7, T)                                                                   \
    OP(153, line, 1, T) VAR(line, I)                                                         \
    OP(154, put_map_assoc, 5, T)                                                             \
    OP(155, put_map_exact, 5, T)                                                             \
    OP(156, is_map, 2, _) VAR(is_map, fs)                                                    \
    OP(157, has_map_fields, 3, T)                                                            \
    OP(158, get_map_elements, 3, T)                                                          \
    OP(159, is_tagged_tuple, 4, T)                                                           \
    OP(160, build_stacktrace, 0, _) VAR0(build_stacktrace)                                   \
    OP(161, raw_raise, 0, _) VAR0(raw_raise)                                                 \
    OP(162, get_hd, 2, _) VAR(get_hd, Sd)                                                    \
    OP(163, get_tl, 2, _) VAR(get_tl, Sd)                                                    \
    OP(164, put_tuple2, 2, _) VAR(put_tuple2, SA)                                            \
    OP(165, bs_get_tail, 3, _) VAR(bs_get_tail, Sdt)                                         \
    OP(166, bs_start_match3, 4, T)                                                           \
    OP(167, bs_get_position, 3, T)                                                           \
    OP(168, bs_set_position, 2, _) VAR(bs_set_position, SS)                                  \
    OP(169, swap, 2, T) VAR(swap, dd)                                                        \
    OP(170, bs_start_match4, 4, T)                                                           \
    OP(171, make_fun3, 3, T)                                                                 \
    OP(172, init_yregs, 1, T) VAR(init_yregs, I)                                             \
    OP(173, recv_marker_bind, 2, _) VAR(recv_marker_bind, SS)                                \
    OP(174, recv_marker_clear, 1, _) VAR(recv_marker_clear, S)                               \
    OP(175, recv_marker_reserve, 1, _) VAR(recv_marker_reserve, S)                           \
    OP(176, recv_marker_use, 1, _) VAR(recv_marker_use, S)                                   \
    OP(177, bs_create_bin, 6, T)                                                             \
    OP(178, call_fun2, 3, T)                                                                 \
    OP(179, nif_start, 0, _) VAR0(nif_start)                                                 \
    OP(180, badrecord, 1, _) VAR(badrecord, s)                                               \
    OP(181, update_record, 5, T) VAR(update_record, aIsdI)                                   \
    OP(182, bs_match, 3, T)                                                                  \
    OP(183, executable_line, 2, _) VAR(executable_line, II)                                  \
    OP(184, debug_line, 4, T)                                                                \
    OP(185, aligned_label, 2, T) VAR(aligned_label, Lt)                                      \
    OP(186, i_func_label, 1, _) VAR(i_func_label, L)                                         \
    OP(187, i_func_info, 4, _) VAR(i_func_info, IaaI)                                        \
    OP(188, i_generic_breakpoint, 0, _) VAR0(i_generic_breakpoint)                           \
    OP(189, i_debug_breakpoint, 0, _) VAR0(i_debug_breakpoint)                               \
    OP(190, i_call_trace_return, 0, _) VAR0(i_call_trace_return)                             \
    OP(191, i_return_to_trace, 0, _) VAR0(i_return_to_trace)                                 \
    OP(192, trace_jump, 1, _) VAR(trace_jump, W)                                             \
    OP(193, i_yield, 0, _) VAR0(i_yield)                                                     \
    OP(194, empty_func_line, 0, _) VAR0(empty_func_line)                                     \
    OP(195, func_line, 1, T) VAR(func_line, I)                                               \
    OP(196, i_debug_line, 3, _) VAR(i_debug_line, IIt)                                       \
    OP(197, i_line_breakpoint_trampoline, 0, _) VAR0(i_line_breakpoint_trampoline)           \
    OP(198, i_select_val_bins, 3, _) VAR(i_select_val_bins, sfI) VAR(i_select_val_bins, snI) \
    OP(199, i_select_val_lins, 3, _) VAR(i_select_val_lins, sfI) VAR(i_select_val_lins, snI) \
    OP(200, i_select_tuple_arity, 3, _) VAR(i_select_tuple_arity, SfI)                       \
    OP(201, i_jump_on_val, 4, _) VAR(i_jump_on_val, sfWI) VAR(i_jump_on_val, snWI)           \
    OP(202, try_end_deallocate, 1, _) VAR(try_end_deallocate, t)                             \
    OP(203, try_end_move_deallocate, 3, _) VAR(try_end_move_deallocate, sdt)                 \
    OP(204, move_deallocate_return, 0, _) VAR0(move_deallocate_return)                       \
    OP(205, current_tuple, 1, T)                                                             \
    OP(206, current_tuple, 2, T)                                                             \
    OP(207, i_is_tuple_of_arity, 3, _) VAR(i_is_tuple_of_arity, fsA)                         \
    OP(208, i_is_tuple_of_arity_ff, 4, _) VAR(i_is_tuple_of_arity_ff, ffsA)                  \
    OP(209, i_test_arity, 3, _) VAR(i_test_arity, fsA)                                       \
    OP(210, i_is_tagged_tuple, 4, _) VAR(i_is_tagged_tuple, fsAa)                            \
    OP(211, i_is_tagged_tuple_ff, 5, _) VAR(i_is_tagged_tuple_ff, ffsAa)                     \
    OP(212, i_is_tuple, 2, _) VAR(i_is_tuple, fs)                                            \
    OP(213, load_tuple_ptr, 1, _) VAR(load_tuple_ptr, s)                                     \
    OP(214, i_get_tuple_element, 3, T) VAR(i_get_tuple_element, sPS)                         \
    OP(215, get_two_tuple_elements, 4, _) VAR(get_two_tuple_elements, sPSS)                  \
    OP(216, get_tuple_element_swap, 4, _) VAR(get_tuple_element_swap, sPdd)                  \
    OP(217, delete_me, 0, T)                                                                 \
    OP(218, system_limit, 1, T)                                                              \
    OP(219, system_limit_body, 0, _) VAR0(system_limit_body)                                 \
    OP(220, move_two_trim, 5, _) VAR(move_two_trim, ydydt)                                   \
    OP(221, move_trim, 3, _) VAR(move_trim, sdt)                                             \
    OP(222, i_move, 2, T) VAR(i_move, sd)                                                    \
    OP(223, store_two_values, 4, _) VAR(store_two_values, sdsd)                              \
    OP(224, load_two_xregs, 4, _) VAR(load_two_xregs, dxdx)                                  \
    OP(225, swap2, 3, T) VAR(swap2, ddd)                                                     \
    OP(226, swap3, 4, T) VAR(swap3, dddd)                                                    \
    OP(227, swap4, 5, _) VAR(swap4, ddddd)                                                   \
    OP(228, timeout_locked, 0, _) VAR0(timeout_locked)                                       \
    OP(229, i_loop_rec, 1, _) VAR(i_loop_rec, f)                                             \
    OP(230, wait_locked, 1, _) VAR(wait_locked, f)                                           \
    OP(231, wait_unlocked, 1, _) VAR(wait_unlocked, f)                                       \
    OP(232, wait_timeout_unlocked, 2, _) VAR(wait_timeout_unlocked, sf)                      \
    OP(233, wait_timeout_locked, 2, _) VAR(wait_timeout_locked, sf)                          \
    OP(234, is_int_in_range, 4, _) VAR(is_int_in_range, fScc)                                \
    OP(235, is_int_ge, 3, _) VAR(is_int_ge, fSc)                                             \
    OP(236, is_in_range, 5, _) VAR(is_in_range, ffScc)                                       \
    OP(237, is_ge_lt, 5, _) VAR(is_ge_lt, ffScc)                                             \
    OP(238, is_ge_ge, 5, _) VAR(is_ge_ge, ffScc)                                             \
    OP(239, put_list_deallocate, 4, _) VAR(put_list_deallocate, ssdt)                        \
    OP(240, put_list2, 4, _) VAR(put_list2, sssd)                                            \
    OP(241, normal_exit, 0, _) VAR0(normal_exit)                                             \
    OP(242, continue_exit, 0, _) VAR0(continue_exit)                                         \
    OP(243, call_bif, 1, _) VAR(call_bif, W)                                                 \
    OP(244, call_bif_mfa, 3, _) VAR(call_bif_mfa, aaI)                                       \
    OP(245, call_nif, 3, _) VAR(call_nif, WWW)                                               \
    OP(246, call_error_handler, 0, _) VAR0(call_error_handler)                               \
    OP(247, return_trace, 0, _) VAR0(return_trace)                                           \
    OP(248, is_bitstring, 2, _) VAR(is_bitstring, fs)                                        \
    OP(249, call_light_bif, 1, T)                                                            \
    OP(250, i_load_nif, 0, _) VAR0(i_load_nif)                                               \
    OP(251, i_call_on_load_function, 0, _) VAR0(i_call_on_load_function)                     \
    OP(252, mark_unreachable, 0, _) VAR0(mark_unreachable)                                   \
    OP(253, i_validate, 1, _) VAR(i_validate, t)                                             \
    OP(254, i_apply, 0, _) VAR0(i_apply)                                                     \
    OP(255, i_apply_last, 1, _) VAR(i_apply_last, t)                                         \
    OP(256, i_apply_only, 0, _) VAR0(i_apply_only)                                           \
    OP(257, i_apply_fun, 0, _) VAR0(i_apply_fun)                                             \
    OP(258, i_apply_fun_last, 1, _) VAR(i_apply_fun_last, t)                                 \
    OP(259, i_apply_fun_only, 0, _) VAR0(i_apply_fun_only)                                   \
    OP(260, call_light_bif, 2, _) VAR(call_light_bif, be)                                    \
    OP(261, i_hibernate, 0, _) VAR0(i_hibernate)                                             \
    OP(262, i_perf_counter, 0, _) VAR0(i_perf_counter)                                       \
    OP(263, bif_hd, 2, _) VAR(bif_hd, sd)                                                    \
    OP(264, bif_tl, 2, _) VAR(bif_tl, sd)                                                    \
    OP(265, bif_element, 4, _) VAR(bif_element, jssd)                                        \
    OP(266, bif_and, 4, _) VAR(bif_and, jssd)                                                \
    OP(267, bif_or, 4, _) VAR(bif_or, jssd)                                                  \
    OP(268, bif_not, 3, _) VAR(bif_not, jSd)                                                 \
    OP(269, bif_node, 3, _) VAR(bif_node, jSd)                                               \
    OP(270, bif_bit_size, 3, _) VAR(bif_bit_size, jsd)                                       \
    OP(271, bif_byte_size, 3, _) VAR(bif_byte_size, jsd)                                     \
    OP(272, bif_tuple_size, 3, _) VAR(bif_tuple_size, jSd)                                   \
    OP(273, bif_map_get, 4, _) VAR(bif_map_get, jssd)                                        \
    OP(274, bif_is_map_key, 5, _) VAR(bif_is_map_key, bjssd)                                 \
    OP(275, bif_max, 3, _) VAR(bif_max, ssd)                                                 \
    OP(276, bif_min, 3, _) VAR(bif_min, ssd)                                                 \
    OP(277, i_get_hash, 3, _) VAR(i_get_hash, cWd)                                           \
    OP(278, i_get, 2, _) VAR(i_get, sd)                                                      \
    OP(279, self, 1, _) VAR(self, d)                                                         \
    OP(280, node, 1, _) VAR(node, d)                                                         \
    OP(281, nofail_bif1, 3, _) VAR(nofail_bif1, sbd)                                         \
    OP(282, nofail_bif2, 4, T) VAR(nofail_bif2, ssbd)                                        \
    OP(283, i_bif1, 4, _) VAR(i_bif1, sjbd)                                                  \
    OP(284, i_bif2, 5, _) VAR(i_bif2, ssjbd)                                                 \
    OP(285, i_bif3, 6, _) VAR(i_bif3, sssjbd)                                                \
    OP(286, bif_is_eq_exact, 3, _) VAR(bif_is_eq_exact, Ssd)                                 \
    OP(287, bif_is_ne_exact, 3, _) VAR(bif_is_ne_exact, Ssd)                                 \
    OP(288, bif_is_ge, 3, _) VAR(bif_is_ge, ssd)                                             \
    OP(289, bif_is_lt, 3, _) VAR(bif_is_lt, ssd)                                             \
    OP(290, move_call_last, 4, _) VAR(move_call_last, ydft)                                  \
    OP(291, move_call_ext_last, 4, _) VAR(move_call_ext_last, ydet)                          \
    OP(292, i_call, 1, _) VAR(i_call, f)                                                     \
    OP(293, i_call_last, 2, _) VAR(i_call_last, ft)                                          \
    OP(294, i_call_only, 1, _) VAR(i_call_only, f)                                           \
    OP(295, i_call_ext, 1, _) VAR(i_call_ext, e)                                             \
    OP(296, i_call_ext_last, 2, _) VAR(i_call_ext_last, et)                                  \
    OP(297, i_call_ext_only, 1, _) VAR(i_call_ext_only, e)                                   \
    OP(298, i_call_fun, 1, _) VAR(i_call_fun, t)                                             \
    OP(299, i_call_fun_last, 2, _) VAR(i_call_fun_last, tt)                                  \
    OP(300, i_call_fun2, 3, _) VAR(i_call_fun2, atS) VAR(i_call_fun2, FtS)                   \
    OP(301, i_call_fun2_last, 4, _) VAR(i_call_fun2_last, atSt) VAR(i_call_fun2_last, FtSt)  \
    OP(302, i_make_fun3, 4, _) VAR(i_make_fun3, FStt)                                        \
    OP(303, i_lambda_error, 1, _) VAR(i_lambda_error, t)                                     \
    OP(304, int_func_start, 5, T)                                                            \
    OP(305, int_func_end, 2, T)                                                              \
    OP(306, func_prologue, 2, _)                                                             \
    OP(307, i_test_yield, 0, _) VAR0(i_test_yield)                                           \
    OP(308, i_nif_padding, 0, _) VAR0(i_nif_padding)                                         \
    OP(309, i_flush_stubs, 0, _) VAR0(i_flush_stubs)                                         \
    OP(310, i_breakpoint_trampoline, 0, _) VAR0(i_breakpoint_trampoline)                     \
    OP(311, i_bs_match, 2, T) VAR(i_bs_match, fS)                                            \
    OP(312, i_bs_match_test_heap, 4, _) VAR(i_bs_match_test_heap, fSIt)                      \
    OP(313, bad_bs_match, 1, T)                                                              \
    OP(314, i_bs_match_string, 4, _) VAR(i_bs_match_string, SfWM)                            \
    OP(315, i_bs_get_bin_and_tail, 7, _) VAR(i_bs_get_bin_and_tail, SftStdd)                 \
    OP(316, i_bs_get_binary2, 6, _) VAR(i_bs_get_binary2, Sftstd)                            \
    OP(317, i_bs_get_binary_all2, 5, _) VAR(i_bs_get_binary_all2, Sfttd)                     \
    OP(318, i_bs_get_float2, 6, _) VAR(i_bs_get_float2, Sftstd)                              \
    OP(319, i_bs_skip_bits2, 4, _) VAR(i_bs_skip_bits2, Ssft)                                \
    OP(320, i_bs_start_match3, 4, _) VAR(i_bs_start_match3, Stjd)                            \
    OP(321, i_bs_get_position, 2, _) VAR(i_bs_get_position, SS)                              \
    OP(322, i_bs_get_utf8, 3, _) VAR(i_bs_get_utf8, Sfd)                                     \
    OP(323, i_bs_skip_utf8, 2, _) VAR(i_bs_skip_utf8, Sf)                                    \
    OP(324, i_bs_get_utf16, 4, _) VAR(i_bs_get_utf16, Sftd)                                  \
    OP(325, i_bs_skip_utf16, 3, _) VAR(i_bs_skip_utf16, Sft)                                 \
    OP(326, i_bs_validate_unicode_retract, 3, _) VAR(i_bs_validate_unicode_retract, jsS)     \
    OP(327, i_bs_create_bin, 4, _) VAR(i_bs_create_bin, jItd)                                \
    OP(328, fstore, 2, _) VAR(fstore, ld)                                                    \
    OP(329, fload, 2, _) VAR(fload, ql) VAR(fload, Sl)                                       \
    OP(330, i_fadd, 3, _) VAR(i_fadd, lll)                                                   \
    OP(331, i_fsub, 3, _) VAR(i_fsub, lll)                                                   \
    OP(332, i_fmul, 3, _) VAR(i_fmul, lll)                                                   \
    OP(333, i_fdiv, 3, _) VAR(i_fdiv, lll)                                                   \
    OP(334, i_fnegate, 2, _) VAR(i_fnegate, ll)                                              \
    OP(335, i_put_map_assoc, 4, T)                                                           \
    OP(336, sorted_put_map_assoc, 4, T)                                                      \
    OP(337, sorted_put_map_exact, 5, T)                                                      \
    OP(338, new_map, 3, T) VAR(new_map, dtI)                                                 \
    OP(339, i_new_small_map_lit, 4, _) VAR(i_new_small_map_lit, dtqI)                        \
    OP(340, update_map_assoc, 4, _) VAR(update_map_assoc, sdtI)                              \
    OP(341, update_map_exact, 5, _) VAR(update_map_exact, sjdtI)                             \
    OP(342, i_get_map_elements, 3, _) VAR(i_get_map_elements, fsI)                           \
    OP(343, i_get_map_element_hash, 5, T) VAR(i_get_map_element_hash, fScWS)                 \
    OP(344, i_get_map_element, 4, T) VAR(i_get_map_element, fSSS)                            \
    OP(345, i_mul_add, 6, _) VAR(i_mul_add, jssssd)                                          \
    OP(346, i_plus, 5, _) VAR(i_plus, jIssd)                                                 \
    OP(347, i_unary_minus, 4, _) VAR(i_unary_minus, jIsd)                                    \
    OP(348, i_minus, 5, _) VAR(i_minus, jIssd)                                               \
    OP(349, i_m_div, 5, _) VAR(i_m_div, jIssd)                                               \
    OP(350, i_rem_div, 6, _) VAR(i_rem_div, jIssdd)                                          \
    OP(351, i_div_rem, 6, _) VAR(i_div_rem, jIssdd)                                          \
    OP(352, i_int_div, 5, _) VAR(i_int_div, jIssd)                                           \
    OP(353, i_rem, 5, _) VAR(i_rem, jIssd)                                                   \
    OP(354, i_band, 5, _) VAR(i_band, jIssd)                                                 \
    OP(355, i_bor, 5, _) VAR(i_bor, jIssd)                                                   \
    OP(356, i_bxor, 5, _) VAR(i_bxor, jIssd)                                                 \
    OP(357, i_bnot, 4, _) VAR(i_bnot, jIsd)                                                  \
    OP(358, i_bsr, 5, _) VAR(i_bsr, jIssd)                                                   \
    OP(359, i_bsl, 5, _) VAR(i_bsl, jIssd)                                                   \
    OP(360, i_length_setup, 3, _) VAR(i_length_setup, jts)                                   \
    OP(361, i_length, 3, _) VAR(i_length, jtd)                                               \
    OP(362, bif_map_size, 3, _) VAR(bif_map_size, jsd)                                       \
    OP(363, unsupported_guard_bif, 3, T)                                                     \
    OP(364, i_lambda_trampoline, 4, _) VAR(i_lambda_trampoline, FfWW)                        \
    OP(365, update_record_in_place, 4, _) VAR(update_record_in_place, IsdI)
