// Arithmetic on mixed number kinds: the entry points behind the operators.
#include "drux/num/qrts_arith.h"

#include <cmath>
#include <cstring>

#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_term_build.h"

// ---------------------------------------------------------------------------
// Operand kinds

enum ArithKind : unsigned { ARITH_SMALL, ARITH_BIG, ARITH_FLOAT, ARITH_OTHER };

static ArithKind arith_kind(Term t)
{
    switch (tag_val_def(t)) {
    case SMALL_DEF:
        return ARITH_SMALL;
    case BIG_DEF:
        return ARITH_BIG;
    case FLOAT_DEF:
        return ARITH_FLOAT;
    default:
        return ARITH_OTHER;
    }
}

// One case label per pair of kinds.
#define ARITH_PAIR(a, b) ((a) * 4 + (b))
static unsigned arith_pair(Term x, Term y) { return ARITH_PAIR(arith_kind(x), arith_kind(y)); }

// A one-digit bignum in a local buffer, so that a small operand can meet the
// bignum routines.
struct ArithBigBuf {
    Term words[BIG_UINT_HEAP_SIZE];
};
static Term arith_small_as_big(Term small, ArithBigBuf* buf) { return small_to_big(signed_val(small), buf->words); }

// ---------------------------------------------------------------------------
// Failures and results

static Term arith_fail(process* p, Uint reason)
{
    p->fail_reason = reason;
    return THE_NON_VALUE;
}
static Term arith_badarith(process* p) { return arith_fail(p, QRTS_FREASON_BADARITH); }

// A worst-case area for a result, in the process's newest heap fragment.
static Term* arith_area(process* p, Uint words) { return qrts_heap_alloc(p, words, QRTS_ARITH_HEAP_SLACK); }

// Gives the words of an area from end onwards back to its fragment. The area
// is the last thing taken from the newest fragment.
static void arith_give_back(process* p, Term* area, Uint words, Term* end)
{
    HeapFragment* hf = p->heap_frags;
    QRTS_ASSERT(hf && area + words == hf->mem + hf->used_size);
    QRTS_ASSERT(area <= end && end <= area + words);
    Uint unused = (Uint)((area + words) - end);
    hf->used_size -= unused;
    p->heap_frag_words -= unused;
}

// The end of a result built at the start of an area: after the bignum, or
// the area's start when the result is not boxed (a small integer, or NIL for
// a result beyond the digit limit).
static Term* arith_result_end(Term res, Term* area)
{
    if (!is_boxed(res))
        return area;
    QRTS_ASSERT(boxed_val(res) == area);
    return area + header_arity_bits(*area) + 1;
}

// Keeps just the result of a bignum operation in its area; NIL (too many
// digits) becomes system_limit.
static Term qrts_arith_trim_result(process* p, Term res, Term* area, Uint words)
{
    arith_give_back(p, area, words, arith_result_end(res, area));
    if (is_nil(res))
        return arith_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    return res;
}

// A bignum operation on x and y with an area of the given size.
typedef Term (*ArithBigOp)(Term x, Term y, Term* r);
static Term arith_big_op(process* p, ArithBigOp op, Term x, Term y, Uint words)
{
    Term* area = arith_area(p, words);
    return qrts_arith_trim_result(p, op(x, y, area), area, words);
}

// The one-digit bignum of a value just outside the small range.
static Term arith_one_digit_big(process* p, Sint v)
{
    return small_to_big(v, arith_area(p, BIG_UINT_HEAP_SIZE));
}

// A float result: finite values only.
static Term arith_float_result(process* p, double d)
{
    if (!std::isfinite(d))
        return arith_badarith(p);
    return make_float(arith_area(p, FLOAT_SIZE_OBJECT), d);
}

// The value of a number as a double; false for a bignum beyond the range of
// doubles or for a term that is no number.
static bool arith_to_double(Term t, double* d)
{
    switch (arith_kind(t)) {
    case ARITH_SMALL:
        *d = (double)signed_val(t);
        return true;
    case ARITH_BIG:
        return big_to_double(t, d) == 0;
    case ARITH_FLOAT:
        *d = float_val(t);
        return true;
    default:
        return false;
    }
}

enum ArithFloatOp { ARITH_FADD, ARITH_FSUB, ARITH_FMUL, ARITH_FDIV };

static Term arith_float_op(process* p, ArithFloatOp op, Term x, Term y)
{
    double a, b, r;
    if (!arith_to_double(x, &a) || !arith_to_double(y, &b))
        return arith_badarith(p);
    switch (op) {
    case ARITH_FADD:
        r = a + b;
        break;
    case ARITH_FSUB:
        r = a - b;
        break;
    case ARITH_FMUL:
        r = a * b;
        break;
    case ARITH_FDIV:
        r = a / b;
        break;
    }
    return arith_float_result(p, r);
}

// ---------------------------------------------------------------------------
// Addition, subtraction, multiplication, float division, negation

static Term arith_plus_minus(process* p, Term x, Term y, bool minus)
{
    if (QRTS_LIKELY(is_both_small(x, y))) {
        // Two 60-bit values: the 64-bit sum or difference cannot overflow.
        Sint r = minus ? signed_val(x) - signed_val(y) : signed_val(x) + signed_val(y);
        return is_small_value(r) ? make_small(r) : arith_one_digit_big(p, r);
    }
    ArithBigBuf xb, yb;
    switch (arith_pair(x, y)) {
    case ARITH_PAIR(ARITH_SMALL, ARITH_BIG):
        if (!minus && x == make_small(0))
            return y;
        x = arith_small_as_big(x, &xb);
        break;
    case ARITH_PAIR(ARITH_BIG, ARITH_SMALL):
        if (y == make_small(0))
            return x;
        y = arith_small_as_big(y, &yb);
        break;
    case ARITH_PAIR(ARITH_BIG, ARITH_BIG):
        break;
    case ARITH_PAIR(ARITH_FLOAT, ARITH_SMALL):
    case ARITH_PAIR(ARITH_FLOAT, ARITH_BIG):
    case ARITH_PAIR(ARITH_FLOAT, ARITH_FLOAT):
    case ARITH_PAIR(ARITH_SMALL, ARITH_FLOAT):
    case ARITH_PAIR(ARITH_BIG, ARITH_FLOAT):
        return arith_float_op(p, minus ? ARITH_FSUB : ARITH_FADD, x, y);
    default:
        return arith_badarith(p);
    }
    return arith_big_op(p, minus ? big_minus : big_plus, x, y, big_plus_need(big_arity(x), big_arity(y)));
}

Term qrts_mixed_plus(process* p, Term x, Term y) { return arith_plus_minus(p, x, y, false); }

Term qrts_mixed_minus(process* p, Term x, Term y) { return arith_plus_minus(p, x, y, true); }

Term qrts_mixed_times(process* p, Term x, Term y)
{
    if (QRTS_LIKELY(is_both_small(x, y))) {
        if (x == make_small(0) || y == make_small(0))
            return make_small(0);
        if (x == make_small(1))
            return y;
        if (y == make_small(1))
            return x;
        Term buf[BIG_SMALL_TIMES_NEED];
        Term r = small_times(signed_val(x), signed_val(y), buf);
        if (is_small(r))
            return r;
        Uint size = big_size(r);
        Term* hp = arith_area(p, size);
        memcpy(hp, buf, size * sizeof(Term));
        return make_boxed(hp);
    }
    ArithBigBuf b;
    Uint words;
    switch (arith_pair(x, y)) {
    case ARITH_PAIR(ARITH_SMALL, ARITH_BIG): {
        Term t = x;
        x = y;
        y = t;
    }
        [[fallthrough]];
    case ARITH_PAIR(ARITH_BIG, ARITH_SMALL):
        // x is the bignum.
        if (y == make_small(0))
            return make_small(0);
        if (y == make_small(1))
            return x;
        y = arith_small_as_big(y, &b);
        words = big_arity(x) + 3;
        break;
    case ARITH_PAIR(ARITH_BIG, ARITH_BIG):
        words = big_times_need(big_arity(x), big_arity(y));
        break;
    case ARITH_PAIR(ARITH_FLOAT, ARITH_SMALL):
    case ARITH_PAIR(ARITH_FLOAT, ARITH_BIG):
    case ARITH_PAIR(ARITH_FLOAT, ARITH_FLOAT):
    case ARITH_PAIR(ARITH_SMALL, ARITH_FLOAT):
    case ARITH_PAIR(ARITH_BIG, ARITH_FLOAT):
        return arith_float_op(p, ARITH_FMUL, x, y);
    default:
        return arith_badarith(p);
    }
    return arith_big_op(p, big_times, x, y, words);
}

Term qrts_mixed_div(process* p, Term x, Term y) { return arith_float_op(p, ARITH_FDIV, x, y); }

Term qrts_unary_minus(process* p, Term x)
{
    switch (arith_kind(x)) {
    case ARITH_SMALL: {
        Sint v = -signed_val(x);
        return is_small_value(v) ? make_small(v) : arith_one_digit_big(p, v);
    }
    case ARITH_BIG: {
        ArithBigBuf zb;
        Term zero = small_to_big(0, zb.words);
        return arith_big_op(p, big_minus, zero, x, big_arity(x) + 1);
    }
    case ARITH_FLOAT: {
        double d = float_val(x);
        if (!std::isfinite(d))
            return arith_badarith(p);
        // Flipping the sign bit turns 0.0 into -0.0, as negation must.
        Uint64 bits;
        memcpy(&bits, &d, sizeof bits);
        bits ^= Uint64(1) << 63;
        memcpy(&d, &bits, sizeof d);
        return make_float(arith_area(p, FLOAT_SIZE_OBJECT), d);
    }
    default:
        return arith_badarith(p);
    }
}

// ---------------------------------------------------------------------------
// Integer division and remainder

enum ArithDivPrep {
    ARITH_DIV_DONE,     // the results are known without dividing
    ARITH_DIV_COMPUTE,  // x and y are bignums with abs(x) > abs(y)
    ARITH_DIV_BADARITH,
};

// Brings x and y to bignums (small ones into the buffers) and settles the
// pairs whose results follow from comparing magnitudes.
static ArithDivPrep arith_div_prepare(Term* x, Term* y, ArithBigBuf* xb, ArithBigBuf* yb, Term* q, Term* r)
{
    Term x0 = *x;
    switch (arith_pair(*x, *y)) {
    case ARITH_PAIR(ARITH_BIG, ARITH_BIG):
        break;
    case ARITH_PAIR(ARITH_BIG, ARITH_SMALL):
        *y = arith_small_as_big(*y, yb);
        break;
    case ARITH_PAIR(ARITH_SMALL, ARITH_BIG):
        // Every bignum lies outside the small range, so abs(x) < abs(y),
        // except for MIN_SMALL, whose magnitude 2^59 a bignum can have.
        if (*x != make_small(MIN_SMALL)) {
            *q = make_small(0);
            *r = x0;
            return ARITH_DIV_DONE;
        }
        *x = arith_small_as_big(*x, xb);
        break;
    case ARITH_PAIR(ARITH_SMALL, ARITH_SMALL):
        QRTS_ASSERT(*y != make_small(0));
        *x = arith_small_as_big(*x, xb);
        *y = arith_small_as_big(*y, yb);
        break;
    default:
        return ARITH_DIV_BADARITH;
    }
    int c = big_ucomp(*x, *y);
    if (c < 0) {
        *q = make_small(0);
        *r = x0;
        return ARITH_DIV_DONE;
    }
    if (c == 0) {
        *q = make_small(big_sign(*x) == big_sign(*y) ? 1 : -1);
        *r = make_small(0);
        return ARITH_DIV_DONE;
    }
    return ARITH_DIV_COMPUTE;
}

Term qrts_int_div(process* p, Term x, Term y)
{
    ArithBigBuf xb, yb;
    Term q, r;
    switch (arith_div_prepare(&x, &y, &xb, &yb, &q, &r)) {
    case ARITH_DIV_DONE:
        return q;
    case ARITH_DIV_BADARITH:
        return arith_badarith(p);
    case ARITH_DIV_COMPUTE:
        break;
    }
    return arith_big_op(p, big_div, x, y, big_div_need(big_arity(x), big_arity(y)));
}

Term qrts_int_rem(process* p, Term x, Term y)
{
    ArithBigBuf xb, yb;
    Term q, r;
    switch (arith_div_prepare(&x, &y, &xb, &yb, &q, &r)) {
    case ARITH_DIV_DONE:
        return r;
    case ARITH_DIV_BADARITH:
        return arith_badarith(p);
    case ARITH_DIV_COMPUTE:
        break;
    }
    return arith_big_op(p, big_rem, x, y, big_rem_need(big_arity(x)));
}

int qrts_int_div_rem(process* p, Term x, Term y, Term* quotient, Term* remainder)
{
    ArithBigBuf xb, yb;
    Term q, r;
    switch (arith_div_prepare(&x, &y, &xb, &yb, &q, &r)) {
    case ARITH_DIV_DONE:
        *quotient = q;
        *remainder = r;
        return 1;
    case ARITH_DIV_BADARITH:
        arith_badarith(p);
        return 0;
    case ARITH_DIV_COMPUTE:
        break;
    }
    Uint nx = big_arity(x), ny = big_arity(y);
    Uint words = big_div_rem_need(nx, ny);
    Uint qwords = big_div_rem_quotient_need(nx, ny);
    Term* area = arith_area(p, words);
    Term* rarea = area + qwords;
    if (!big_div_rem(x, y, area, &q, rarea, &r)) {
        arith_give_back(p, area, words, area);
        arith_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
        return 0;
    }
    if (is_boxed(r)) {
        // Keep the fragment a walkable run of objects: the words between the
        // quotient and the remainder become a bignum nobody refers to.
        Term* qend = arith_result_end(q, area);
        if (qend < rarea)
            *qend = make_pos_bignum_header((Uint)(rarea - qend) - 1);
        arith_give_back(p, area, words, arith_result_end(r, rarea));
    } else {
        arith_give_back(p, area, words, arith_result_end(q, area));
    }
    *quotient = q;
    *remainder = r;
    return 1;
}

// ---------------------------------------------------------------------------
// Bitwise operations and shifts

static Term arith_bitwise(process* p, ArithBigOp op, Term x, Term y)
{
    ArithBigBuf xb, yb;
    switch (arith_pair(x, y)) {
    case ARITH_PAIR(ARITH_SMALL, ARITH_SMALL):
        x = arith_small_as_big(x, &xb);
        y = arith_small_as_big(y, &yb);
        break;
    case ARITH_PAIR(ARITH_SMALL, ARITH_BIG):
        x = arith_small_as_big(x, &xb);
        break;
    case ARITH_PAIR(ARITH_BIG, ARITH_SMALL):
        y = arith_small_as_big(y, &yb);
        break;
    case ARITH_PAIR(ARITH_BIG, ARITH_BIG):
        break;
    default:
        return arith_badarith(p);
    }
    return arith_big_op(p, op, x, y, big_bitwise_need(big_arity(x), big_arity(y)));
}

Term qrts_band(process* p, Term x, Term y) { return arith_bitwise(p, big_band, x, y); }
Term qrts_bor(process* p, Term x, Term y) { return arith_bitwise(p, big_bor, x, y); }
Term qrts_bxor(process* p, Term x, Term y) { return arith_bitwise(p, big_bxor, x, y); }

Term qrts_bnot(process* p, Term x)
{
    if (!is_big(x))
        return arith_badarith(p);
    Uint words = big_bnot_need(big_arity(x));
    Term* area = arith_area(p, words);
    return qrts_arith_trim_result(p, big_bnot(x, area), area, words);
}

// The widest shift of a small value that can stay small: a 60-bit value
// shifted right by more loses every bit but the sign.
#define ARITH_SMALL_SHIFT_MAX (SMALL_BITS - 2)
// A shift whose result estimate reaches this many digits fails before
// anything is allocated: no bignum of that size can be a result.
#define ARITH_SHIFT_DIGITS_LIMIT 65544

Term qrts_int_shift(process* p, Term x, Term y, bool right)
{
    Sint i;  // the count of a left shift; negative shifts right
    if (is_small(y)) {
        i = right ? -signed_val(y) : signed_val(y);
    } else if (is_big(y)) {
        if (right) {
            // A right shift by a bignum is a left shift by a count that no
            // result can survive: every bit out, or too many bits in.
            i = big_sign(y) ? MAX_SMALL : MIN_SMALL;
        } else if (big_sign(y)) {
            i = MIN_SMALL;
        } else if (x == make_small(0)) {
            return x;
        } else {
            return is_integer(x) ? arith_fail(p, QRTS_FREASON_SYSTEM_LIMIT) : arith_badarith(p);
        }
    } else {
        return arith_badarith(p);
    }

    ArithBigBuf xb;
    if (is_small(x)) {
        if (i == 0 || x == make_small(0))
            return x;
        Sint v = signed_val(x);
        if (i < 0) {
            if (i < -ARITH_SMALL_SHIFT_MAX)
                return make_small(v < 0 ? -1 : 0);
            return make_small(v >> -i);
        }
        if (i <= ARITH_SMALL_SHIFT_MAX && v >= (MIN_SMALL >> i) && v <= (MAX_SMALL >> i))
            return make_small((Sint)((Uint)v << i));
        x = arith_small_as_big(x, &xb);
    } else if (!is_big(x)) {
        return arith_badarith(p);
    } else if (i == 0) {
        return x;
    }

    Sint nx = (Sint)big_arity(x);
    Sint estimate = i > 0 ? nx + i / BIG_DIGIT_BITS : nx - (-i) / BIG_DIGIT_BITS;
    if (estimate <= 0)
        estimate = 3;
    if (estimate >= ARITH_SHIFT_DIGITS_LIMIT)
        return arith_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    Uint words = (Uint)estimate + 2;
    Term* area = arith_area(p, words);
    return qrts_arith_trim_result(p, big_lshift(x, i, area), area, words);
}

Term qrts_bsl(process* p, Term x, Term y) { return qrts_int_shift(p, x, y, false); }
Term qrts_bsr(process* p, Term x, Term y) { return qrts_int_shift(p, x, y, true); }

// ---------------------------------------------------------------------------

Term qrts_mul_add(process* p, Term a, Term b, Term c, Term* product)
{
    if (is_integer(a) && is_integer(b) && is_integer(c)) {
        ArithBigBuf ab, bb, cb;
        if (is_small(a))
            a = arith_small_as_big(a, &ab);
        if (is_small(b))
            b = arith_small_as_big(b, &bb);
        if (is_small(c))
            c = arith_small_as_big(c, &cb);
        Uint words = big_mul_add_need(big_arity(a), big_arity(b), big_arity(c));
        Term* area = arith_area(p, words);
        return qrts_arith_trim_result(p, big_mul_add(a, b, c, area), area, words);
    }
    Term t = qrts_mixed_times(p, a, b);
    *product = t;
    if (is_non_value(t))
        return THE_NON_VALUE;
    return qrts_mixed_plus(p, t, c);
}

double qrts_get_positive_zero_float(void) { return 0.0; }
