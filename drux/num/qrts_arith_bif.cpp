// The built-in functions of the arithmetic operators: the small-integer fast
// paths, then the mixed-kind entry points.
#include "drux/num/qrts_arith.h"

static Term arith_bif_badarith(process* p)
{
    p->fail_reason = QRTS_FREASON_BADARITH;
    return THE_NON_VALUE;
}

Term splus_1(process* p, Term* args, QrtsCodePtr I)
{
    if (is_number(args[0]))
        return args[0];
    return arith_bif_badarith(p);
}

Term splus_2(process* p, Term* args, QrtsCodePtr I) { return qrts_mixed_plus(p, args[0], args[1]); }

Term sminus_1(process* p, Term* args, QrtsCodePtr I) { return qrts_unary_minus(p, args[0]); }

Term sminus_2(process* p, Term* args, QrtsCodePtr I) { return qrts_mixed_minus(p, args[0], args[1]); }

Term stimes_2(process* p, Term* args, QrtsCodePtr I) { return qrts_mixed_times(p, args[0], args[1]); }

Term div_2(process* p, Term* args, QrtsCodePtr I) { return qrts_mixed_div(p, args[0], args[1]); }

Term intdiv_2(process* p, Term* args, QrtsCodePtr I)
{
    Term x = args[0], y = args[1];
    if (y == make_small(0))
        return arith_bif_badarith(p);
    if (is_both_small(x, y)) {
        // Only MIN_SMALL div -1 leaves the small range.
        Sint q = signed_val(x) / signed_val(y);
        if (is_small_value(q))
            return make_small(q);
    }
    return qrts_int_div(p, x, y);
}

Term rem_2(process* p, Term* args, QrtsCodePtr I)
{
    Term x = args[0], y = args[1];
    if (y == make_small(0))
        return arith_bif_badarith(p);
    // The 64-bit remainder of two 60-bit values cannot overflow, and C's %
    // truncates as rem does (the sign of x).
    if (is_both_small(x, y))
        return make_small(signed_val(x) % signed_val(y));
    return qrts_int_rem(p, x, y);
}

// On two small integers the bitwise operations work on the term words: the
// tag bits are all ones in both, which and and or keep, and which exclusive
// or clears and must set again.
Term band_2(process* p, Term* args, QrtsCodePtr I)
{
    if (is_both_small(args[0], args[1]))
        return args[0] & args[1];
    return qrts_band(p, args[0], args[1]);
}

Term bor_2(process* p, Term* args, QrtsCodePtr I)
{
    if (is_both_small(args[0], args[1]))
        return args[0] | args[1];
    return qrts_bor(p, args[0], args[1]);
}

Term bxor_2(process* p, Term* args, QrtsCodePtr I)
{
    if (is_both_small(args[0], args[1]))
        return (args[0] ^ args[1]) | TAG_IMMED1_SMALL;
    return qrts_bxor(p, args[0], args[1]);
}

Term bsl_2(process* p, Term* args, QrtsCodePtr I) { return qrts_bsl(p, args[0], args[1]); }

Term bsr_2(process* p, Term* args, QrtsCodePtr I) { return qrts_bsr(p, args[0], args[1]); }

Term bnot_1(process* p, Term* args, QrtsCodePtr I)
{
    Term x = args[0];
    // -v - 1 on the word 16v + 15 is 16(-v - 1) + 15 = 14 - (16v + 15).
    if (is_small(x))
        return (Term)14 - x;
    return qrts_bnot(p, x);
}
