// The guard, operator and type-test BIFs.
//
// Generated code calls these with the heap top held in a machine register,
// not handed to the process (the process's heap top is stale then, and the
// words above it may be in use): whatever they build goes to a heap
// fragment, never at the heap top.
#include "drux/bif/qrts_bif_guard.h"

#include <cmath>
#include <cstring>

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_build.h"

// Implements the arithmetic, size, comparison, boolean and type-test functions that work directly
// on tagged terms. Each takes its operands from args and returns a term, or sets a fail reason on
// the process and returns the non-value. Only length/1 can take long: it counts in slices bounded
// by the reductions left and carries its progress through a trap export, which qrts_init_bif_guard
// must have made first. Small integers are handled in place where possible, and results that do
// not fit one are built as bignums in words from qrts_heap_alloc.
static Term badarg(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARG;
    return THE_NON_VALUE;
}

static Term boolean(bool b) { return b ? am_true : am_false; }

// ---------------------------------------------------------------------------
// length/1

// Where a length/1 that ran out of reductions continues: {Rest, Count, List}.
static export_ length_trap_export;

// Cells counted per reduction.
static constexpr Sint LENGTH_CELLS_PER_RED = 16;

Term qrts_trapping_length_1(process* p, Term* state)
{
    Term list = state[0];
    Sint count = signed_val(state[1]);
    // With 10 reductions left the slice is 160 cells. With none left it is zero, so a non-empty
    // list traps at once without being walked, while an empty list still gets its answer.
    Sint budget = (Sint)(p->reds_left > 0 ? p->reds_left : 0) * LENGTH_CELLS_PER_RED;
    Sint walked = 0;
    while (is_list(list) && walked < budget) {
        list = CDR(list_val(list));
        walked++;
    }
    count += walked;
    if (is_nil(list)) {
        // The charge rounds down: 40 cells cost 2 reductions, and fewer than 16 cost none.
        Sint used = walked / LENGTH_CELLS_PER_RED;
        p->reds_left = p->reds_left > used ? p->reds_left - (Sint32)used : 0;
        return make_small(count);
    }
    // The walk stopped on something that is neither a cell nor nil, so the list is improper. This
    // must be tested before the state is stored, or the trap would resume on a term that is not a
    // list.
    if (!is_list(list))
        return badarg(p);
    // state[2] is left alone: it keeps the list first given, which error reports need.
    state[0] = list;
    state[1] = make_small(count);
    p->reds_left = 0;
    p->fail_reason = QRTS_FREASON_TRAP;
    return THE_NON_VALUE;
}

// The trap export's function and the continuation of length/1: a failure
// is reported against length/1 and the list it was given.
static Term length_1_continue(process* p, Term* args, QrtsCodePtr I)
{
    // Works on a copy, since the count writes its progress into the state. On a first call the
    // slots are the whole list, 0 and the whole list again.
    Term state[3] = {args[0], args[1], args[2]};
    Term result = qrts_trapping_length_1(p, state);
    if (result != THE_NON_VALUE)
        return result;
    if (p->fail_reason == QRTS_FREASON_TRAP)
        return qrts_bif_trap(p, &length_trap_export, state, 3);
    // The error shows the original list from state[2], not the remainder at which the walk
    // stopped.
    return qrts_bif_fail_as(p, BIF_quimbo_length_1, &state[2]);
}

Term length_1(process* p, Term* args, QrtsCodePtr I)
{
    Term state[3] = {args[0], make_small(0), args[0]};
    return length_1_continue(p, state, I);
}

void qrts_init_bif_guard(void)
{
    // The arity of 3 matches the three state slots passed at each trap.
    qrts_init_trap_export(&length_trap_export, am_quimbo, am_length, 3, length_1_continue);
}
// ---------------------------------------------------------------------------
// Numbers

Term abs_1(process* p, Term* args, QrtsCodePtr I)
{
    Term x = args[0];
    if (is_small(x)) {
        Sint v = signed_val(x);
        if (v >= 0)
            return x;
        // The smallest small integer is -2^59, and its negation 2^59 is one more than the largest
        // small integer, so it needs a bignum.
        if (v == MIN_SMALL)
            return uint_to_big((Uint)1 << 59, qrts_heap_alloc(p, BIG_UINT_HEAP_SIZE, 0));
        return make_small(-v);
    }
    if (is_big(x)) {
        // A bignum keeps its sign in the header and its magnitude in the digits. The absolute
        // value is therefore a copy of all words, header included, with a positive header written
        // over the first.
        if (!big_sign(x))
            return x;
        Uint words = big_size(x);
        Term* hp = qrts_heap_alloc(p, words, 0);
        memcpy(hp, boxed_val(x), words * sizeof(Term));
        hp[0] = make_pos_bignum_header(big_arity(x));
        return make_boxed(hp);
    }
    if (is_float(x)) {
        double d = float_val(x);
        // The test is strict so that zero falls through to fabs, which turns -0.0 into 0.0.
        if (d > 0.0)
            return x;
        return make_float(qrts_heap_alloc(p, FLOAT_SIZE_OBJECT, 0), std::fabs(d));
    }
    return badarg(p);
}

Term float_1(process* p, Term* args, QrtsCodePtr I)
{
    Term x = args[0];
    // Filled either from the small integer or by big_to_double, whose negative result, for a
    // bignum that gives no double, ends in badarg.
    double d;
    if (is_float(x))
        return x;
    if (is_small(x))
        d = (double)signed_val(x);
    else if (!is_big(x) || big_to_double(x, &d) < 0)
        return badarg(p);
    return make_float(qrts_heap_alloc(p, FLOAT_SIZE_OBJECT, 0), d);
}

// The integer of a float already rounded to a whole number.
static Term float_to_integer_term(process* p, double x)
{
    const double two59 = 576460752303423488.0;
    if (std::fabs(x) < two59)
        return make_small((Sint)x);
    // Digits of 64 bits, most significant first out of the fraction.
    double a = std::fabs(x);
    // Counts the 64-bit digits by dividing by 2^64 until the value is below 1. For 2^64 the first
    // pass leaves 1.0 and the second 2^-64, so two digits are needed. Scaling by a power of two
    // loses no bits here.
    Uint digits = 0;
    while (a >= 1.0) {
        a = std::ldexp(a, -64);
        digits++;
    }
    Term* hp = qrts_heap_alloc(p, digits + 1, 0);
    // Each pass moves the next 64 bits above the point, stores them and keeps the fraction. Digits
    // lie least significant first after the header, so filling runs downwards: 2^64 stores 1 in
    // hp[2], then 0 in hp[1].
    for (Uint i = digits; i > 0; i--) {
        double scaled = std::ldexp(a, 64);
        double whole = std::floor(scaled);
        hp[i] = (Term)whole;
        a = scaled - whole;
    }
    // The digits were taken from the absolute value, so the sign survives only in the header.
    hp[0] = x >= 0 ? make_pos_bignum_header(digits) : make_neg_bignum_header(digits);
    return make_boxed(hp);
}

// Integers come back unchanged, whatever their size. The function passed in must return a whole
// number, because float_to_integer_term does not round.
static Term rounding_bif(process* p, Term x, double (*round)(double))
{
    if (is_integer(x))
        return x;
    if (!is_float(x))
        return badarg(p);
    return float_to_integer_term(p, round(float_val(x)));
}

Term trunc_1(process* p, Term* args, QrtsCodePtr I) { return rounding_bif(p, args[0], std::trunc); }
Term floor_1(process* p, Term* args, QrtsCodePtr I) { return rounding_bif(p, args[0], std::floor); }
Term ceil_1(process* p, Term* args, QrtsCodePtr I) { return rounding_bif(p, args[0], std::ceil); }
// std::round rounds halfway cases away from zero.
Term round_1(process* p, Term* args, QrtsCodePtr I) { return rounding_bif(p, args[0], std::round); }

// ---------------------------------------------------------------------------
// Sizes

static Term make_uint(process* p, Uint v)
{
    if (v <= (Uint)MAX_SMALL)
        return make_small((Sint)v);
    return uint_to_big(v, qrts_heap_alloc(p, BIG_UINT_HEAP_SIZE, 0));
}

Term size_1(process* p, Term* args, QrtsCodePtr I)
{
    Term x = args[0];
    if (is_tuple(x))
        return make_small((Sint)arityval(boxed_header(x)));
    // A bitstring's size counts whole bytes only: 12 bits give 1 here, while byte_size_1 gives 2.
    if (is_bitstring(x))
        return make_uint(p, qrts_bitstring_size(x) / 8);
    return badarg(p);
}

Term bit_size_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_bitstring(args[0]))
        return badarg(p);
    return make_uint(p, qrts_bitstring_size(args[0]));
}

Term byte_size_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_bitstring(args[0]))
        return badarg(p);
    Uint bits = qrts_bitstring_size(args[0]);
    // Rounds up, so a trailing partial byte counts as one: 12 bits give 1 + 1 = 2.
    return make_uint(p, bits / 8 + (bits % 8 != 0));
}

// ---------------------------------------------------------------------------
// Comparisons

// Atoms, two small integers and two floats are decided here; everything
// else by the term layer. eq_only: only equal against unequal matters.
static Sint term_order_cmp(Term a, Term b, int eq_only)
{
    if (is_atom(a) && is_atom(b))
        return qrts_cmp_atoms(a, b);
    // The difference cannot overflow: small integers have a magnitude of at most 2^59, which
    // leaves room in a 64-bit word.
    if (is_both_small(a, b))
        return signed_val(a) - signed_val(b);
    if (is_float(a) && is_float(b)) {
        double x = float_val(a), y = float_val(b);
        // Gives -1, 1 or 0. As the comparison is numeric, 0.0 and -0.0 come out equal.
        return x < y ? -1 : x > y;
    }
    return qrts_cmp_compound(a, b, 0, eq_only);
}

static Sint min_max_cmp(Term a, Term b) { return term_order_cmp(a, b, 0); }

Term min_2(process* p, Term* args, QrtsCodePtr I)
{
    Term a = args[0], b = args[1];
    // Identical words skip the comparison. Only a strict difference picks b, so operands that
    // compare equal give the first one, in max_2 as well.
    return a != b && min_max_cmp(a, b) > 0 ? b : a;
}

Term max_2(process* p, Term* args, QrtsCodePtr I)
{
    Term a = args[0], b = args[1];
    return a != b && min_max_cmp(a, b) < 0 ? b : a;
}

Term sgt_2(process* p, Term* args, QrtsCodePtr I)
{
    return boolean(args[0] != args[1] && term_order_cmp(args[0], args[1], 0) > 0);
}

Term sge_2(process* p, Term* args, QrtsCodePtr I)
{
    return boolean(args[0] == args[1] || term_order_cmp(args[0], args[1], 0) >= 0);
}

Term slt_2(process* p, Term* args, QrtsCodePtr I)
{
    return boolean(args[0] != args[1] && term_order_cmp(args[0], args[1], 0) < 0);
}

Term sle_2(process* p, Term* args, QrtsCodePtr I)
{
    return boolean(args[0] == args[1] || term_order_cmp(args[0], args[1], 0) <= 0);
}

Term seqeq_2(process* p, Term* args, QrtsCodePtr I)
{
    // Identical words are equal without a walk. Otherwise the comparison is told that only
    // equality matters, so its sign must not be used here.
    return boolean(args[0] == args[1] || term_order_cmp(args[0], args[1], 1) == 0);
}

Term sneqeq_2(process* p, Term* args, QrtsCodePtr I)
{
    return boolean(args[0] != args[1] && term_order_cmp(args[0], args[1], 1) != 0);
}

Term seq_2(process* p, Term* args, QrtsCodePtr I) { return boolean(eq(args[0], args[1])); }
Term sneq_2(process* p, Term* args, QrtsCodePtr I) { return boolean(!eq(args[0], args[1])); }

// ---------------------------------------------------------------------------
// Boolean operators: both operands must be booleans, whatever the result.

static bool is_bool(Term t) { return t == am_true || t == am_false; }

Term and_2(process* p, Term* args, QrtsCodePtr I)
{
    // Both operands are checked before they are combined, so false together with a non-boolean is
    // badarg rather than false.
    if (!is_bool(args[0]) || !is_bool(args[1]))
        return badarg(p);
    return boolean(args[0] == am_true && args[1] == am_true);
}

Term or_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_bool(args[0]) || !is_bool(args[1]))
        return badarg(p);
    return boolean(args[0] == am_true || args[1] == am_true);
}

Term xor_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_bool(args[0]) || !is_bool(args[1]))
        return badarg(p);
    // Both are known to be booleans here, so differing words mean that exactly one is true.
    return boolean(args[0] != args[1]);
}

Term not_1(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_bool(args[0]))
        return badarg(p);
    return boolean(args[0] == am_false);
}

// ---------------------------------------------------------------------------
// Type tests

Term is_atom_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_atom(args[0])); }
Term is_boolean_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_bool(args[0])); }
Term is_integer_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_integer(args[0])); }
Term is_float_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_float(args[0])); }
Term is_number_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_number(args[0])); }
// The empty list is a term of its own, not a cell, so it needs the second test.
Term is_list_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_list(args[0]) || is_nil(args[0])); }
Term is_tuple_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_tuple(args[0])); }
Term is_pid_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_pid(args[0])); }
Term is_port_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_port(args[0])); }
Term is_reference_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_ref(args[0])); }
Term is_bitstring_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_bitstring(args[0])); }
Term is_function_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_any_fun(args[0])); }
Term is_map_1(process* p, Term* args, QrtsCodePtr I) { return boolean(is_map(args[0])); }

Term is_binary_1(process* p, Term* args, QrtsCodePtr I)
{
    return boolean(qrts_is_binary(args[0]));
}

Term qmb_is_function(process* p, Term fun, Term arity)
{
    if (is_small(arity)) {
        Sint n = signed_val(arity);
        // The arity is judged before the first argument, so a negative one is badarg even when
        // that argument is no fun.
        if (n < 0)
            return badarg(p);
        // is_any_fun must come first: only then may the term be read as a boxed fun header.
        return boolean(is_any_fun(fun) && (Uint)n == fun_header_arity(boxed_header(fun)));
    }
    // A positive bignum is a valid arity that no fun can have, so the answer is false, not an
    // error.
    if (is_big(arity) && !big_sign(arity))
        return am_false;
    return badarg(p);
}

Term is_function_2(process* p, Term* args, QrtsCodePtr I) { return qmb_is_function(p, args[0], args[1]); }

// A tuple of at least one element whose first element is the tag.
static bool tagged_tuple(Term t, Term tag)
{
    if (!is_tuple(t))
        return false;
    Term* tp = tuple_val(t);
    // The arity is tested first because an empty tuple has no element 1 to read.
    return arityval(tp[0]) >= 1 && tp[1] == tag;
}

Term is_record_2(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[1]))
        return badarg(p);
    return boolean(tagged_tuple(args[0], args[1]));
}

Term is_record_3(process* p, Term* args, QrtsCodePtr I)
{
    if (!is_atom(args[1]) || !is_small(args[2]))
        return badarg(p);
    Term t = args[0];
    // The size counts the tag: {point, 1, 2} matches size 3. A negative size is accepted and
    // simply never matches.
    return boolean(tagged_tuple(t, args[1]) && (Sint)arityval(boxed_header(t)) == signed_val(args[2]));
}
