// The load-time transformation rules, as one list read by
// drux/code/drux_transform.cpp at start-up.
//
// A rule reads  PATTERN [{GUARD ...}] => REPLACEMENT.
//   PATTERN      one to three instructions joined by " | ", the first being
//                the window's head; an instruction is its generic name (with
//                "/arity" where two rows share the name) and its operands.
//   REPLACEMENT  instructions joined by " | ", "(deleted)" for none, or one
//                generator call NAME(Var,...) that builds the instructions
//                (a generator that builds nothing makes the rule not match).
//   GUARD        predicate calls NAME(Arg,...) that must all hold; an
//                argument is a variable or a number.
// Pattern operands:
//   _            any operand;              _=KINDS  any operand of those kinds
//   Var          any operand, bound to Var; written again it must be equal
//                (same kind; registers by number, any two empty lists alike)
//   Var=KINDS    bound, restricted to the kinds: letters of "uiaxyfhznprvlqo",
//                c for a constant (i a n q), s for a source (i a x y n q)
//   Var=m:f/A    bound; the import it indexes must name m:f/A
//   x(Var), y(Var+1), Var+1
//                a register of that kind, or an operand of Var's kind, whose
//                number is one above Var's
//   k=VALUE      a fixed operand: kind letter k, a number or an atom name
//   k            any operand of kind letter k
//   m:f/A        an import naming m:f/A: for the calls of external
//                functions the import's module, name and arity; for the
//                operands of the BIF instructions the import's BIF row
//   Var...       the remaining operands (an extended list), as the last one
// Replacement operands: a bound Var, Var..., x(Var) as bound, k=VALUE, or a
// kind letter alone (n: the empty list; p: no label; o: an overflow marker).
//
// ORDER MATTERS: the rules of one head instruction are tried in list order.
#pragma once

// Expands R once per rule, each a single string literal, so commas inside a rule never split the
// macro argument. Rules chain through their replacements: bif2 with a never-failing BIF becomes
// nofail_bif2, whose own rules then pick bif_is_eq_exact for '=:='. Fused or guarded forms stand
// before the catch-all of the same head, which would otherwise take the instruction first. A tuple
// read leaves current_tuple/1 behind, so a following get_tuple_element on the same tuple skips
// load_tuple_ptr; an unused marker is deleted. For example, is_ge F1 x0 5 then is_ge F2 10 x0
// becomes is_in_range F1 F2 x0 5 10.
#define DRUX_TRANSFORM_RULES(R)                                                                                  \
    /* Receive loops: a label in front of a receive is aligned. */                                              \
    R("label L | timeout => aligned_label L u=4 | timeout")                                                     \
    R("label L | loop_rec F S => aligned_label L u=4 | loop_rec F S")                                           \
    R("label L | wait F => aligned_label L u=4 | wait F")                                                       \
    R("label L | wait_timeout F T => aligned_label L u=4 | wait_timeout F T")                                   \
    /* Local calls. */                                                                                          \
    R("call _ F => i_call F")                                                                                   \
    R("call_last _ F D => i_call_last F D")                                                                     \
    R("call_only _ F => i_call_only F")                                                                         \
    /* External calls, resolved by the import table. */                                                         \
    R("call_ext u=0 quimbo:yield/0 => i_yield")                                                                 \
    R("call_ext u=0 quimbo:hibernate/0 => i_hibernate")                                                         \
    R("call_ext u=0 os:perf_counter/0 => i_perf_counter")                                                       \
    R("call_ext u=1 quimbo:call_on_load_function/1 => i_call_on_load_function")                                 \
    R("call_ext u=2 quimbo:load_nif/2 => i_load_nif")                                                           \
    R("call_ext u=2 quimbo:apply/2 => i_apply_fun")                                                             \
    R("call_ext u=3 quimbo:apply/3 => i_apply")                                                                 \
    R("call_ext Ar=u Bif {xform_bif_is_heavy(Bif)} => i_call_ext Bif")                                          \
    R("call_ext Ar=u Bif {xform_is_bif(Bif)} => call_light_bif/1 Bif")                                          \
    R("call_ext _ F => i_call_ext F")                                                                           \
    R("call_ext_last u=0 quimbo:yield/0 D => i_yield | deallocate D | return")                                  \
    R("call_ext_last u=0 quimbo:hibernate/0 D => i_hibernate | deallocate D | return")                          \
    R("call_ext_last u=0 os:perf_counter/0 D => i_perf_counter | deallocate D | return")                        \
    R("call_ext_last u=1 quimbo:call_on_load_function/1 D => i_call_on_load_function | deallocate D | return")  \
    R("call_ext_last u=2 quimbo:load_nif/2 D => i_load_nif | deallocate D | return")                            \
    R("call_ext_last u=2 quimbo:apply/2 D => i_apply_fun_last D")                                               \
    R("call_ext_last u=3 quimbo:apply/3 D => i_apply_last D")                                                   \
    R("call_ext_last Ar=u Bif D {xform_bif_is_heavy(Bif)} => i_call_ext Bif | deallocate D | return")           \
    R("call_ext_last Ar=u Bif D=u {xform_bif_always_raises(Bif)} => call_light_bif/1 Bif | mark_unreachable")   \
    R("call_ext_last Ar=u Bif D {xform_is_bif(Bif)} => call_light_bif/1 Bif | deallocate D | return")           \
    R("call_ext_last _ F D => i_call_ext_last F D")                                                             \
    R("call_ext_only u=0 quimbo:yield/0 => i_yield | return")                                                   \
    R("call_ext_only u=0 quimbo:hibernate/0 => i_hibernate | return")                                           \
    R("call_ext_only u=0 os:perf_counter/0 => i_perf_counter | return")                                         \
    R("call_ext_only u=1 quimbo:call_on_load_function/1 => i_call_on_load_function | return")                   \
    R("call_ext_only u=2 quimbo:load_nif/2 => i_load_nif | return")                                             \
    R("call_ext_only u=2 quimbo:apply/2 => i_apply_fun_only")                                                   \
    R("call_ext_only u=3 quimbo:apply/3 => i_apply_only")                                                       \
    R("call_ext_only Ar=u Bif {xform_bif_is_heavy(Bif)} => allocate u=0 Ar | i_call_ext Bif | deallocate u=0 | return") \
    R("call_ext_only Ar=u Bif {xform_bif_always_raises(Bif)} => allocate u=0 Ar | call_light_bif/1 Bif | mark_unreachable") \
    R("call_ext_only Ar=u Bif {xform_is_bif(Bif)} => allocate u=0 Ar | call_light_bif/1 Bif | deallocate u=0 | return") \
    R("call_ext_only _ F => i_call_ext_only F")                                                                 \
    /* The same import is the BIF row and the export of the light call. */                                      \
    R("call_light_bif/1 Bif => call_light_bif/2 Bif Bif")                                                       \
    /* Guard BIFs. */                                                                                           \
    R("bif0 quimbo:self/0 Dst=xy => self Dst")                                                                  \
    R("bif0 quimbo:node/0 Dst=xy => node Dst")                                                                  \
    R("bif1 p quimbo:hd/1 Src Dst => bif_hd Src Dst")                                                           \
    R("bif1 p quimbo:tl/1 Src Dst => bif_tl Src Dst")                                                           \
    R("bif1 Fail=f quimbo:hd/1 Src=xy Dst => is_nonempty_list Fail Src | get_hd Src Dst")                       \
    R("bif1 Fail=f quimbo:tl/1 Src=xy Dst => is_nonempty_list Fail Src | get_tl Src Dst")                       \
    R("bif1 _ quimbo:get/1 Src=s Dst=xy => xform_build_get(Src,Dst)")                                           \
    R("bif1 Fail quimbo:not/1 Src=xy Dst=xy => bif_not Fail Src Dst")                                           \
    R("bif1 Fail quimbo:node/1 Src=xy Dst=xy => bif_node Fail Src Dst")                                         \
    R("bif1 Fail quimbo:tuple_size/1 Src=xy Dst=xy => bif_tuple_size Fail Src Dst")                             \
    R("bif1 _ Bif Src Dst {xform_bif_never_fails(Bif)} => nofail_bif1 Src Bif Dst")                             \
    R("bif1 Fail Bif Src Dst => i_bif1 Src Fail Bif Dst")                                                       \
    R("bif2 Fail quimbo:element/2 Pos Tuple Dst => bif_element Fail Pos Tuple Dst")                             \
    R("bif2 Fail quimbo:and/2 S1 S2 Dst=xy => bif_and Fail S1 S2 Dst")                                          \
    R("bif2 Fail quimbo:or/2 S1 S2 Dst=xy => bif_or Fail S1 S2 Dst")                                            \
    R("bif2 Fail quimbo:map_get/2 Key Map=xy Dst=xy => bif_map_get Fail Key Map Dst")                           \
    R("bif2 Fail Bif=quimbo:is_map_key/2 Key Map=xy Dst=xy => bif_is_map_key Bif Fail Key Map Dst")             \
    R("bif2 _ quimbo:max/2 S1 S2 Dst => bif_max S1 S2 Dst")                                                     \
    R("bif2 _ quimbo:min/2 S1 S2 Dst => bif_min S1 S2 Dst")                                                     \
    R("bif2 _ Bif S1 S2 Dst {xform_bif_never_fails(Bif)} => nofail_bif2 S1 S2 Bif Dst")                         \
    R("bif2 Fail Bif S1 S2 Dst => i_bif2 S1 S2 Fail Bif Dst")                                                   \
    R("nofail_bif2 S1=xy S2 quimbo:'=:='/2 Dst => bif_is_eq_exact S1 S2 Dst")                                   \
    R("nofail_bif2 S1=xy S2 quimbo:'=/='/2 Dst => bif_is_ne_exact S1 S2 Dst")                                   \
    R("nofail_bif2 S1 S2 quimbo:'>='/2 Dst => bif_is_ge S1 S2 Dst")                                             \
    R("nofail_bif2 S1 S2 quimbo:'<'/2 Dst => bif_is_lt S1 S2 Dst")                                              \
    /* Arithmetic. */                                                                                           \
    R("gc_bif1 Fail _ quimbo:bit_size/1 Src Dst=xy => bif_bit_size Fail Src Dst")                               \
    R("gc_bif1 Fail _ quimbo:byte_size/1 Src Dst=xy => bif_byte_size Fail Src Dst")                             \
    R("gc_bif1 Fail Live quimbo:'-'/1 Src Dst => i_unary_minus Fail Live Src Dst")                              \
    R("gc_bif1 Fail Live quimbo:bnot/1 Src Dst => i_bnot Fail Live Src Dst")                                    \
    R("gc_bif1 Fail=fp Live quimbo:length/1 Src Dst => i_length_setup Fail Live Src | i_length Fail Live Dst")  \
    R("gc_bif1 Fail _ quimbo:map_size/1 Src Dst=xy => bif_map_size Fail Src Dst")                               \
    R("gc_bif1 Fail _ Bif Src Dst => i_bif1 Src Fail Bif Dst")                                                  \
    R("gc_bif2 Fail _ quimbo:'*'/2 A B T | gc_bif2 Fail _ quimbo:'+'/2 T Add T {ne(Add,T)} => i_mul_add Fail A B T Add T") \
    R("gc_bif2 Fail _ quimbo:'*'/2 A B T | gc_bif2 Fail _ quimbo:'+'/2 Add T T {ne(Add,T)} => i_mul_add Fail A B T Add T") \
    R("gc_bif2 Fail _ quimbo:'*'/2 A B Dst => i_mul_add Fail A B Dst i=0 Dst")                                  \
    R("gc_bif2 Fail Live quimbo:'+'/2 S1 S2 Dst => i_plus Fail Live S1 S2 Dst")                                 \
    R("gc_bif2 Fail Live quimbo:'-'/2 S1 S2 Dst => i_minus Fail Live S1 S2 Dst")                                \
    R("gc_bif2 Fail Live quimbo:'/'/2 S1 S2 Dst => i_m_div Fail Live S1 S2 Dst")                                \
    R("gc_bif2 Fail Live quimbo:div/2 A B Q | gc_bif2 _ _ quimbo:rem/2 A B R {ne(Q,A) ne(Q,B)} => i_div_rem Fail Live A B Q R") \
    R("gc_bif2 Fail Live quimbo:rem/2 A B R | gc_bif2 _ _ quimbo:div/2 A B Q {ne(R,A) ne(R,B)} => i_rem_div Fail Live A B R Q") \
    R("gc_bif2 Fail Live quimbo:rem/2 A B R | line _ | gc_bif2 _ _ quimbo:div/2 A B Q {ne(R,A) ne(R,B)} => i_rem_div Fail Live A B R Q") \
    R("gc_bif2 Fail Live quimbo:div/2 A B Q | line _ | gc_bif2 _ _ quimbo:rem/2 A B R {ne(Q,A) ne(Q,B)} => i_div_rem Fail Live A B Q R") \
    R("gc_bif2 Fail Live quimbo:div/2 S1 S2 Dst => i_int_div Fail Live S1 S2 Dst")                              \
    R("gc_bif2 Fail Live quimbo:rem/2 S1 S2 Dst => i_rem Fail Live S1 S2 Dst")                                  \
    R("gc_bif2 Fail Live quimbo:band/2 S1 S2 Dst => i_band Fail Live S1 S2 Dst")                                \
    R("gc_bif2 Fail Live quimbo:bor/2 S1 S2 Dst => i_bor Fail Live S1 S2 Dst")                                  \
    R("gc_bif2 Fail Live quimbo:bxor/2 S1 S2 Dst => i_bxor Fail Live S1 S2 Dst")                                \
    R("gc_bif2 Fail Live quimbo:bsr/2 S1 S2 Dst => i_bsr Fail Live S1 S2 Dst")                                  \
    R("gc_bif2 Fail Live quimbo:bsl/2 S1 S2 Dst => i_bsl Fail Live S1 S2 Dst")                                  \
    R("gc_bif2 Fail _ Bif S1 S2 Dst => i_bif2 S1 S2 Fail Bif Dst")                                              \
    R("gc_bif3 Fail _ Bif S1 S2 S3 Dst => i_bif3 S1 S2 S3 Fail Bif Dst")                                        \
    /* Receive. */                                                                                              \
    R("loop_rec Fail x=0 => xform_build_loop_rec(Fail)")                                                        \
    R("wait Fail => wait_unlocked Fail")                                                                        \
    R("wait_timeout Fail Time => wait_timeout_unlocked Time Fail")                                              \
    R("aligned_label L A | timeout {xform_loop_rec_target(L)} => aligned_label L A | timeout_locked")           \
    R("aligned_label L A | wait Fail {xform_loop_rec_target(L)} => aligned_label L A | wait_locked Fail")       \
    R("aligned_label L A | wait_timeout Fail Time {xform_loop_rec_target(L)} => aligned_label L A | wait_timeout_locked Time Fail") \
    /* Comparisons: fused range tests, constants second. */                                                    \
    R("is_ge F1 A=xy Min=i | is_ge F2 Max=i A => is_in_range F1 F2 A Min Max")                                  \
    R("is_ge F1 A=xy Min=i | is_ge F2 A Min2=i => is_ge_ge F1 F2 A Min Min2")                                   \
    R("is_ge F1 Max=i A=xy | is_ge F2 A Min=i => is_in_range F2 F1 A Min Max")                                  \
    R("is_ge F1 A=xy Min=i | is_lt F2 Max=i A => is_ge_lt F1 F2 A Min Max")                                     \
    R("is_eq Fail=f A=c B=xy => is_eq Fail B A")                                                                \
    R("is_ne Fail=f A=c B=xy => is_ne Fail B A")                                                                \
    R("is_eq_exact Fail A A => (deleted)")                                                                      \
    R("is_eq_exact Fail A=c B=xy => is_eq_exact Fail B A")                                                      \
    R("is_eq_exact Fail A=xy n => is_nil Fail A")                                                               \
    R("is_ne_exact Fail A A => jump Fail")                                                                      \
    R("is_ne_exact Fail A=c B=xy => is_ne_exact Fail B A")                                                      \
    /* Type tests, and the selects they guard. */                                                               \
    R("is_integer Fail=f Src=s | select_val Src Fail Size=u List... {xform_fits_jump_table(Size,List)} => xform_build_jump_table(Src,Fail,Size,List)") \
    R("is_integer Fail=f Src=s | select_val Src Fail2=fn Size=u List... {xform_select_split(Size,List)} => xform_build_split_select(Src,Fail,Fail2,Size,List)") \
    R("is_integer Fail=f Src=xy | select_val Src Fail Size=u List... {xform_select_searchable(Size,List)} => xform_build_select_search(Src,Fail,Size,List)") \
    R("is_integer Fail A=xy | is_ge Fail A Min=i | is_ge Fail Max=i A => is_int_in_range Fail A Min Max")       \
    R("is_integer Fail A=xy | is_ge Fail Max=i A | is_ge Fail A Min=i => is_int_in_range Fail A Min Max")       \
    R("is_integer Fail A=xy | is_ge Fail A Min=i => is_int_ge Fail A Min")                                      \
    R("is_atom Fail=f Src=xy | select_val Src Fail Size=u List... {xform_select_searchable(Size,List)} => xform_build_select_search(Src,Fail,Size,List)") \
    R("is_nil Fail=f n => (deleted)")                                                                           \
    R("is_nil Fail=f Src=iaq => jump Fail")                                                                     \
    R("is_nonempty_list Fail Src=c => jump Fail")                                                               \
    R("is_function Fail=f Src=c => jump Fail")                                                                  \
    R("is_bitstr Fail Src => is_bitstring Fail Src")                                                            \
    /* Tuples: a current_tuple marker follows every tuple test and read. */                                     \
    R("is_tuple Fail=f Src=xy | select_tuple_arity Src Fail Size=u List... => xform_build_select_tuple_arity(Src,Fail,Size,List)") \
    R("is_tuple Fail=f Src | test_arity Fail Src Arity => i_is_tuple_of_arity Fail Src Arity | current_tuple/1 Src") \
    R("is_tuple Fail=f Src | test_arity Fail2 Src Arity {ne(Fail2,Fail)} => i_is_tuple_of_arity_ff Fail Fail2 Src Arity | current_tuple/1 Src") \
    R("is_tuple Fail Src | is_tagged_tuple Fail2 Src Arity Tag => i_is_tagged_tuple_ff Fail Fail2 Src Arity Tag | current_tuple/1 Src") \
    R("is_tuple Fail=f Src => i_is_tuple Fail Src | current_tuple/1 Src")                                       \
    R("test_arity Fail Src Arity => i_test_arity Fail Src Arity | current_tuple/1 Src")                         \
    R("is_tagged_tuple Fail Src Arity Tag => i_is_tagged_tuple Fail Src Arity Tag | current_tuple/1 Src")       \
    R("select_tuple_arity Src=xy Fail=f Size=u List... => xform_build_select_tuple_arity(Src,Fail,Size,List)")  \
    R("get_tuple_element Src Pos Dst => load_tuple_ptr Src | i_get_tuple_element Src Pos Dst | current_tuple/1 Src") \
    R("current_tuple/1 T | get_tuple_element T Pos Dst => i_get_tuple_element T Pos Dst | current_tuple/1 T")   \
    R("current_tuple/1 T => (deleted)")                                                                         \
    R("current_tuple/2 T D {ne(D,T)} => current_tuple/1 T")                                                     \
    R("current_tuple/2 T T => (deleted)")                                                                       \
    R("i_get_tuple_element S Pos S | current_tuple/1 S => i_get_tuple_element S Pos S")                         \
    R("i_get_tuple_element S Pos D | current_tuple/1 T=xy | swap A B => i_get_tuple_element S Pos D | swap A B") \
    R("i_get_tuple_element T Pos D | current_tuple/1 T | get_tuple_element T Pos+1 D2 {ne(D2,D)} => get_two_tuple_elements T Pos D D2 | current_tuple/2 T D2") \
    R("i_get_tuple_element S Pos D | swap D B => get_tuple_element_swap S Pos D B")                             \
    R("i_get_tuple_element S Pos D | swap A D => get_tuple_element_swap S Pos D A")                             \
    /* Selects: jump tables, split selects, literal chains, sorted searches. */                                 \
    R("select_val Src Fail=fn Size=u List... {xform_fits_jump_table(Size,List)} => xform_build_jump_table(Src,Fail,Size,List)") \
    R("select_val Src Fail=fn Size=u List... {xform_select_split(Size,List)} => xform_build_split_select(Src,Fail,Fail,Size,List)") \
    R("select_val Src Fail=fn Size=u List... {xform_select_all_literals(Size,List)} => xform_build_literal_compare_chain(Src,Fail,Size,List)") \
    R("select_val Src Fail=fn Size=u List... {xform_select_searchable(Size,List)} => xform_build_select_search(Src,Fail,Size,List)") \
    /* Moves: fused with calls, returns, trims and their neighbours. */                                         \
    R("move Src x=0 | line _ | call_ext_last Ar F D {xform_plain_call(F)} => move Src x=0 | call_ext_last Ar F D") \
    R("move Src x=0 | line _ | call_ext_only Ar F {xform_plain_call(F)} => move Src x=0 | call_ext_only Ar F")  \
    R("move Src x=0 | line _ | call_only Ar F => move Src x=0 | call_only Ar F")                                \
    R("move Src x=0 | line _ | call_last Ar F D => move Src x=0 | call_last Ar F D")                            \
    R("move y=0 x=0 | deallocate u=1 | return => move_deallocate_return")                                       \
    R("move Src Dst | trim N u => move_trim Src Dst N")                                                         \
    R("move S1 D1 | move D1 D2 => i_move S1 D1 | move D1 D2")                                                   \
    R("move x(A) D1=x | move x(A+1) D2=x {ne(D1,D2) xform_reg_at_least(A,6)} => load_two_xregs x(A) D1 x(A+1) D2") \
    R("move x(A+1) D1=x | move x(A) D2=x {ne(D1,D2) xform_reg_at_least(A,6)} => load_two_xregs x(A) D2 x(A+1) D1") \
    R("move y(B) D1=x | move y(B+1) D2=x {ne(D1,D2)} => load_two_xregs y(B) D1 y(B+1) D2")                      \
    R("move y(B+1) D1=x | move y(B) D2=x {ne(D1,D2)} => load_two_xregs y(B) D2 y(B+1) D1")                      \
    R("move S1 y(D) | move S2 y(D+1) => store_two_values S1 y(D) S2 y(D+1)")                                    \
    R("move S1 y(D+1) | move S2 y(D) => store_two_values S2 y(D) S1 y(D+1)")                                    \
    R("move y(B) D1 | move y(B+1) D2 | trim N u => move_two_trim y(B) D1 y(B+1) D2 N")                          \
    R("move y(B+1) D1 | move y(B) D2 | trim N u => move_two_trim y(B) D2 y(B+1) D1 N")                          \
    R("move S1 x(D) | move S2 x(D+1) {xform_reg_at_least(D,6)} => store_two_values S1 x(D) S2 x(D+1)")          \
    R("move S1 x(D+1) | move S2 x(D) {xform_reg_at_least(D,6)} => store_two_values S2 x(D) S1 x(D+1)")          \
    R("move Src Dst => i_move Src Dst")                                                                         \
    R("i_move y(S) Dst | call_last Ar F D => move_call_last y(S) Dst F D")                                      \
    R("i_move y(S) Dst | call_ext_last Ar F D {xform_plain_call(F)} => move_call_ext_last y(S) Dst F D")        \
    /* Lists, fun calls and swaps. */                                                                           \
    R("put_list y(A) T D | put_list y(A+1) D D => put_list2 y(A) y(A+1) T D")                                   \
    R("put_list H T D | deallocate N => put_list_deallocate H T D N")                                           \
    R("call_fun Ar | deallocate N | return => i_call_fun_last Ar N")                                            \
    R("call_fun Ar => i_call_fun Ar")                                                                           \
    R("call_fun2 Tag Ar Fun | deallocate N | return => i_call_fun2_last Tag Ar Fun N")                          \
    R("call_fun2 Tag Ar Fun => i_call_fun2 Tag Ar Fun")                                                         \
    R("swap R1 R2 | swap R2 R3 => swap2 R1 R2 R3")                                                              \
    R("swap R1 R2 | swap R1 R3 => swap2 R2 R1 R3")                                                              \
    R("swap R1 R2 | swap R3 R1 => swap2 R2 R1 R3")                                                              \
    R("swap R1 R2 | swap R3 R2 => swap2 R1 R2 R3")                                                              \
    R("swap2 R1 R2 R3 | swap R3 R4 => swap3 R1 R2 R3 R4")                                                       \
    R("swap2 R1 R2 R3 | swap R4 R3 => swap3 R1 R2 R3 R4")                                                       \
    R("swap3 R1 R2 R3 R4 | swap R4 R5 => swap4 R1 R2 R3 R4 R5")                                                 \
    R("swap3 R1 R2 R3 R4 | swap R5 R4 => swap4 R1 R2 R3 R4 R5")                                                 \
    /* Floating point. */                                                                                       \
    R("fmove Src=l Dst=xy => fstore Src Dst")                                                                   \
    R("fmove Src=xyq Dst=l => fload Src Dst")                                                                   \
    R("fadd p A B Dst => i_fadd A B Dst")                                                                       \
    R("fsub p A B Dst => i_fsub A B Dst")                                                                       \
    R("fmul p A B Dst => i_fmul A B Dst")                                                                       \
    R("fdiv p A B Dst => i_fdiv A B Dst")                                                                       \
    R("fnegate p A Dst => i_fnegate A Dst")                                                                     \
    /* Exceptions. */                                                                                           \
    R("try Y Fail => catch Y Fail")                                                                             \
    R("try_end _ | move Src Dst | deallocate N => try_end_move_deallocate Src Dst N")                           \
    R("try_end _ | deallocate N => try_end_deallocate N")                                                       \
    R("system_limit p => system_limit_body")                                                                    \
    R("system_limit Fail=f => jump Fail")                                                                       \
    R("delete_me => (deleted)")                                                                                 \
    /* Binary matching. */                                                                                      \
    R("bs_start_match4 Fail=f Live=u Src=xy Dst=xy => bs_start_match3 Fail Src Live Dst")                       \
    R("bs_start_match4 a=resume _ Src Dst {ne(Src,Dst)} => move Src Dst")                                       \
    R("bs_start_match4 a=resume _ Src Src => (deleted)")                                                        \
    R("bs_start_match4 a=no_fail Live=u Src=xy Dst=xy => bs_start_match3 p Src Live Dst")                       \
    R("bs_start_match3 Fail=fp Bin=c _ _ => jump Fail")                                                         \
    R("bs_start_match3 Fail Bin Live Dst => i_bs_start_match3 Bin Live Fail Dst")                               \
    R("bs_get_position Ms Dst _ => i_bs_get_position Ms Dst")                                                   \
    R("bs_get_binary2 Fail=f Ms=xy Live=u Size=xy Unit=u _=u Dst=xy | bs_get_tail Ms Tail Live => i_bs_get_bin_and_tail Ms Fail Live Size Unit Dst Tail") \
    R("bs_get_binary2 Fail=f Ms=xy Live=u a=all Unit=u _=u Dst=xy => i_bs_get_binary_all2 Ms Fail Live Unit Dst") \
    R("bs_get_binary2 Fail=f Ms=xy Live=u Size=s Unit=u _=u Dst=xy => i_bs_get_binary2 Ms Fail Live Size Unit Dst") \
    R("bs_get_float2 Fail=f Ms=xy Live=u Size=s Unit=u Flags=u Dst=xy => xform_build_bs_get_float2(Fail,Ms,Live,Size,Unit,Flags,Dst)") \
    R("bs_skip_bits2 Fail=f Ms=xy Size Unit=u _=u => i_bs_skip_bits2 Ms Size Fail Unit")                        \
    R("bs_test_tail2 Fail=f Ms=xy o => jump Fail")                                                              \
    R("bs_match_string Fail Ms Bits Str => i_bs_match_string Ms Fail Bits Str")                                 \
    R("bs_get_utf8 Fail=f Ms=xy u u Dst=xy => i_bs_get_utf8 Ms Fail Dst")                                       \
    R("bs_skip_utf8 Fail=f Ms=xy u u => i_bs_skip_utf8 Ms Fail")                                                \
    R("bs_get_utf16 Fail=f Ms=xy u Flags=u Dst=xy => xform_build_bs_get_utf16(Fail,Ms,Flags,Dst)")              \
    R("bs_skip_utf16 Fail=f Ms=xy u Flags=u => xform_build_bs_skip_utf16(Fail,Ms,Flags)")                       \
    R("bs_get_utf32 Fail=f Ms=xy Live=u Flags=u Ms => bs_get_integer2 Fail Ms Live i=32 u=1 Flags x=1023 | i_bs_validate_unicode_retract Fail x=1023 Ms | move x=1023 Ms") \
    R("bs_get_utf32 Fail=f Ms=xy Live=u Flags=u Dst=xy => bs_get_integer2 Fail Ms Live i=32 u=1 Flags Dst | i_bs_validate_unicode_retract Fail Dst Ms") \
    R("bs_skip_utf32 Fail=f Ms=xy Live=u Flags=u => bs_get_integer2 Fail Ms Live i=32 u=1 Flags x=1023 | i_bs_validate_unicode_retract Fail x=1023 Ms") \
    R("bs_match Fail Ctx Size=u List... => xform_build_bs_match(Fail,Ctx,Size,List)")                           \
    R("i_bs_match Fail Ctx Cmds... | test_heap Need Live => i_bs_match_test_heap Fail Ctx Need Live Cmds...")   \
    /* Binary construction. */                                                                                  \
    R("bs_create_bin Fail=fp Alloc=u Live=u Unit=u Dst=xy N=u Segments... => xform_build_bs_create_bin(Fail,Alloc,Live,Dst,N,Segments)") \
    /* Maps: keys sorted, hashes of constant keys precomputed. */                                               \
    R("put_map_assoc _ Src Dst Live Size List... => i_put_map_assoc Src Dst Live Size List...")                 \
    R("put_map_exact Fail Src Dst Live Size List... {drux_load_map_key_sort(Size,List)} => sorted_put_map_exact Fail Src Dst Live Size List...") \
    R("i_put_map_assoc Src Dst Live Size List... {drux_load_map_key_sort(Size,List)} => sorted_put_map_assoc Src Dst Live Size List...") \
    R("sorted_put_map_assoc Src Dst Live Size List... {xform_is_empty_map_literal(Src)} => new_map Dst Live Size List...") \
    R("sorted_put_map_assoc Src=s Dst Live Size List... => update_map_assoc Src Dst Live Size List...")         \
    R("sorted_put_map_exact Fail Src Dst Live Size List... => update_map_exact Src Fail Dst Live Size List...") \
    R("new_map Dst Live Size=u List... {xform_small_map_literal(Size,List)} => xform_build_small_map_literal(Dst,Live,Size,List)") \
    R("has_map_fields Fail Src Size List... => xform_build_has_map_fields(Fail,Src,Size,List)")                 \
    R("get_map_elements Fail Src u=2 Key Dst => xform_build_get_map_element(Fail,Src,Key,Dst)")                 \
    R("get_map_elements Fail Src Size List... {drux_load_map_key_sort(Size,List)} => xform_build_get_map_elements(Fail,Src,Size,List)") \
    R("i_get_map_element_hash Fail Src=c Key Hash Dst => move Src x=1023 | i_get_map_element_hash Fail x=1023 Key Hash Dst") \
    R("i_get_map_element Fail Src=c Key Dst => move Src x=1023 | i_get_map_element Fail x=1023 Key Dst")        \
    /* Records and funs. */                                                                                     \
    R("update_record a=inplace Arity Src=xy Dst Size List... => update_record_in_place Arity Src Dst Size List...") \
    R("make_fun3 Fun=u Dst=xy NumFree=u Env... => xform_build_make_fun3(Fun,Dst,NumFree,Env)")                  \
    R("init_yregs u=1 Y => move n Y")                                                                           \
    /* Function heads and ends, lines and debug lines. */                                                       \
    R("int_func_start Lbl Line M F A | func_prologue Entry Line2 {xform_mfa_is_bif(M,F,A)} => i_flush_stubs | i_func_label Lbl | func_line Line | i_func_info Lbl M F A | aligned_label Entry u=4 | i_breakpoint_trampoline | line Line2 | call_bif_mfa M F A") \
    R("int_func_start Lbl Line M F A | label Entry | line Line2 => int_func_start Lbl Line M F A | func_prologue Entry Line2") \
    R("int_func_start Lbl Line M F A | label Entry => int_func_start Lbl Line M F A | func_prologue Entry n")   \
    R("int_func_start Lbl Line M F A | func_prologue Entry Line2 => i_flush_stubs | i_func_label Lbl | func_line Line | i_func_info Lbl M F A | aligned_label Entry u=4 | i_breakpoint_trampoline | line Line2 | i_test_yield") \
    R("int_func_end _ Entry => xform_build_func_end(Entry)")                                                    \
    R("func_line n => empty_func_line")                                                                         \
    R("line n => (deleted)")                                                                                    \
    R("debug_line a=entry u u u => (deleted)")                                                                  \
    R("debug_line _ O1 O2 O3 {xform_line_breakpoints()} => i_debug_line O1 O2 O3 | i_line_breakpoint_trampoline") \
    R("debug_line _ _ _ _ => (deleted)")
