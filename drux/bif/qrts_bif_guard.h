// The native functions of the guard BIFs that compute with one or two terms
// and never block: number conversions, length/1 (which continues through a
// trap export when the list is long), sizes, min and max, the boolean
// operators, the term comparisons and the type tests. Generated code
// compiles many calls of them inline; every other call (apply, funs, the
// generic BIF-call instructions) lands here, with the same results.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Makes the trap export quimbo:length/3 through which length/1 continues.
// Once at start-up, before any process runs.
void qrts_init_bif_guard(void);

// Counts the list cells of state[0] onwards, state[1] counted so far, within
// the process's reductions (16 cells each): the count as a small integer
// on nil, the non-value with badarg on an improper list, or the non-value
// with QRTS_FREASON_TRAP after storing the continuation {Rest, Count, List}
// back into state and emptying the reductions. Called by the length
// instruction's fragments too.
Term qrts_trapping_length_1(process* p, Term* state);

// is_function/2: true or false, or the non-value with badarg for an arity
// that is neither a non-negative small integer nor a positive bignum.
Term qmb_is_function(process* p, Term fun, Term arity);

Term abs_1(process* p, Term* args, QrtsCodePtr I);
Term float_1(process* p, Term* args, QrtsCodePtr I);
Term trunc_1(process* p, Term* args, QrtsCodePtr I);
Term floor_1(process* p, Term* args, QrtsCodePtr I);
Term ceil_1(process* p, Term* args, QrtsCodePtr I);
Term round_1(process* p, Term* args, QrtsCodePtr I);
Term length_1(process* p, Term* args, QrtsCodePtr I);
Term size_1(process* p, Term* args, QrtsCodePtr I);
Term bit_size_1(process* p, Term* args, QrtsCodePtr I);
Term byte_size_1(process* p, Term* args, QrtsCodePtr I);
Term min_2(process* p, Term* args, QrtsCodePtr I);
Term max_2(process* p, Term* args, QrtsCodePtr I);
Term and_2(process* p, Term* args, QrtsCodePtr I);
Term or_2(process* p, Term* args, QrtsCodePtr I);
Term xor_2(process* p, Term* args, QrtsCodePtr I);
Term not_1(process* p, Term* args, QrtsCodePtr I);
Term sgt_2(process* p, Term* args, QrtsCodePtr I);
Term sge_2(process* p, Term* args, QrtsCodePtr I);
Term slt_2(process* p, Term* args, QrtsCodePtr I);
Term sle_2(process* p, Term* args, QrtsCodePtr I);
Term seq_2(process* p, Term* args, QrtsCodePtr I);
Term seqeq_2(process* p, Term* args, QrtsCodePtr I);
Term sneq_2(process* p, Term* args, QrtsCodePtr I);
Term sneqeq_2(process* p, Term* args, QrtsCodePtr I);
Term is_atom_1(process* p, Term* args, QrtsCodePtr I);
Term is_float_1(process* p, Term* args, QrtsCodePtr I);
Term is_integer_1(process* p, Term* args, QrtsCodePtr I);
Term is_list_1(process* p, Term* args, QrtsCodePtr I);
Term is_number_1(process* p, Term* args, QrtsCodePtr I);
Term is_pid_1(process* p, Term* args, QrtsCodePtr I);
Term is_port_1(process* p, Term* args, QrtsCodePtr I);
Term is_reference_1(process* p, Term* args, QrtsCodePtr I);
Term is_tuple_1(process* p, Term* args, QrtsCodePtr I);
Term is_binary_1(process* p, Term* args, QrtsCodePtr I);
Term is_bitstring_1(process* p, Term* args, QrtsCodePtr I);
Term is_function_1(process* p, Term* args, QrtsCodePtr I);
Term is_function_2(process* p, Term* args, QrtsCodePtr I);
Term is_boolean_1(process* p, Term* args, QrtsCodePtr I);
Term is_map_1(process* p, Term* args, QrtsCodePtr I);
Term is_record_2(process* p, Term* args, QrtsCodePtr I);
Term is_record_3(process* p, Term* args, QrtsCodePtr I);
