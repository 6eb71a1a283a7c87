// Bignum arithmetic other than multiplication: results, comparison,
// addition and subtraction, division, bitwise operations and shifts.
#include "drux/num/qrts_big.h"

#include <cstring>

#include "drux/num/qrts_big_digits.h"

static_assert(sizeof(BigDigit) == sizeof(Term), "a digit fills one heap word");

#define BIG_ALL_ONES (~(BigDigit)0)

// ---------------------------------------------------------------------------
// Results

Term big_make_result(Term* r, Uint n, bool negative)
{
    const BigDigit* d = (const BigDigit*)(r + 1);
    QRTS_ASSERT(n >= 1 && (n == 1 || d[n - 1] != 0));
    if (n == 1) {
        BigDigit v = d[0];
        if (v == 0)
            return make_small(0);
        if (!negative && v <= (BigDigit)MAX_SMALL)
            return make_small((Sint)v);
        if (negative && v <= (BigDigit)1 << 59)
            return make_small(-(Sint)v);
    }
    if (n > BIG_MAX_DIGITS)
        return NIL;
    *r = make_big_header(n, negative);
    return make_boxed(r);
}

// ---------------------------------------------------------------------------
// Comparison

int big_comp_digits(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny)
{
    if (nx != ny)
        return nx < ny ? -1 : 1;
    if (x == y)
        return 0;
    for (Uint i = nx; i-- > 0;) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

int big_ucomp(Term x, Term y)
{
    return big_comp_digits(big_digits(x), big_arity(x), big_digits(y), big_arity(y));
}

int big_comp(Term x, Term y)
{
    if (x == y)
        return 0;
    bool xneg = big_sign(x);
    if (xneg != big_sign(y))
        return xneg ? -1 : 1;
    int c = big_ucomp(x, y);
    return xneg ? -c : c;
}

// ---------------------------------------------------------------------------
// Addition and subtraction

Uint big_add_magnitudes(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    QRTS_ASSERT(nx >= ny);
    BigDigit carry = 0;
    Uint i = 0;
    for (; i < ny; i++)
        r[i] = big_digit_add(x[i], y[i], carry);
    for (; i < nx && carry; i++)
        r[i] = big_digit_add(x[i], 0, carry);
    if (r != x) {
        for (; i < nx; i++)
            r[i] = x[i];
    }
    if (carry) {
        r[nx] = 1;
        return nx + 1;
    }
    return nx;
}

Uint big_sub_magnitudes(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    QRTS_ASSERT(nx >= ny);
    BigDigit borrow = 0;
    Uint i = 0;
    for (; i < ny; i++)
        r[i] = big_digit_sub(x[i], y[i], borrow);
    for (; i < nx && borrow; i++)
        r[i] = big_digit_sub(x[i], 0, borrow);
    QRTS_ASSERT(borrow == 0);
    if (r != x) {
        for (; i < nx; i++)
            r[i] = x[i];
    }
    return big_normalize(r, nx);
}

Uint big_add_signed(const BigDigit* x, Uint nx, bool xneg, const BigDigit* y, Uint ny, bool yneg,
                    BigDigit* r, bool* rneg)
{
    Uint n;
    if (xneg == yneg) {
        *rneg = xneg;
        n = nx >= ny ? big_add_magnitudes(x, nx, y, ny, r) : big_add_magnitudes(y, ny, x, nx, r);
    } else {
        int c = big_comp_digits(x, nx, y, ny);
        if (c == 0) {
            r[0] = 0;
            n = 1;
        } else if (c > 0) {
            *rneg = xneg;
            n = big_sub_magnitudes(x, nx, y, ny, r);
        } else {
            *rneg = yneg;
            n = big_sub_magnitudes(y, ny, x, nx, r);
        }
    }
    if (big_is_zero_digits(r, n))
        *rneg = false;
    return n;
}

static Term big_add_terms(Term x, Term y, bool negate_y, Term* r)
{
    bool neg;
    Uint n = big_add_signed(big_digits(x), big_arity(x), big_sign(x), big_digits(y), big_arity(y),
                            big_sign(y) != negate_y, (BigDigit*)(r + 1), &neg);
    return big_make_result(r, n, neg);
}

Term big_plus(Term x, Term y, Term* r) { return big_add_terms(x, y, false, r); }

Term big_minus(Term x, Term y, Term* r) { return big_add_terms(x, y, true, r); }

Term big_plus_small(Term x, Uint v, Term* r)
{
    BigDigit d = v;
    bool neg;
    Uint n = big_add_signed(big_digits(x), big_arity(x), big_sign(x), &d, 1, false, (BigDigit*)(r + 1), &neg);
    return big_make_result(r, n, neg);
}

// ---------------------------------------------------------------------------
// Division

// Division by one digit works with a reciprocal of the divisor (Moller and
// Granlund, "Improved division by invariant integers", 2011): each 128-by-64
// step takes two multiplications where a divide would be far slower (arm64
// has no 128-by-64 divide). The reciprocal needs the divisor's top bit set,
// so divisor and dividend are shifted left alike, the dividend on the fly;
// the quotient is unchanged and the remainder is shifted back.
void big_digit_divisor_init(BigDigitDivisor* dv, BigDigit d)
{
    QRTS_ASSERT(d != 0);
    dv->shift = (unsigned)__builtin_clzll(d);
    dv->d = d << dv->shift;
    dv->inv = (BigDigit)((((BigDoubleDigit)~dv->d << BIG_DIGIT_BITS) | BIG_ALL_ONES) / dv->d);
}

BigDigit big_div_digit_by(const BigDigit* x, Uint nx, const BigDigitDivisor* dv, BigDigit* q, Uint* nq)
{
    unsigned s = dv->shift;
    // The bits shifted out of the top digit start the running remainder.
    BigDigit rem = s ? x[nx - 1] >> (BIG_DIGIT_BITS - s) : 0;
    for (Uint i = nx; i-- > 0;) {
        BigDigit u0 = x[i] << s;
        if (s && i > 0)
            u0 |= x[i - 1] >> (BIG_DIGIT_BITS - s);
        BigDigit qi = big_udiv_preinv(rem, u0, dv->d, dv->inv, &rem);
        if (q)
            q[i] = qi;
    }
    // A top digit below the divisor gives no quotient digit of its own.
    if (q)
        *nq = nx > 1 && q[nx - 1] == 0 ? nx - 1 : nx;
    return rem >> s;
}

// r[0..n) += y[0..n); returns the carry out.
static BigDigit big_add_in_place(BigDigit* r, const BigDigit* y, Uint n)
{
    BigDigit carry = 0;
    for (Uint i = 0; i < n; i++)
        r[i] = big_digit_add(r[i], y[i], carry);
    return carry;
}

// Digit i of a[0..n) << s for 0 <= s < 64, reading digits at n and above as 0.
static inline BigDigit big_shifted_digit(const BigDigit* a, Uint n, Uint i, unsigned s)
{
    BigDigit hi = i < n ? a[i] : 0;
    if (s == 0)
        return hi;
    BigDigit lo = i > 0 && i - 1 < n ? a[i - 1] : 0;
    return (hi << s) | (lo >> (BIG_DIGIT_BITS - s));
}

// Long division of x (nx digits) by y (ny >= 2 digits): remainder into r
// (nx digits, may overlap x), quotient into q (nx - ny + 1 digits) unless q
// is null.
//
// Each quotient digit is estimated from the top digits of remainder and
// divisor as if both were shifted left until the divisor's top bit is set;
// the shifted digits are formed on the fly, so neither operand is copied and
// the subtraction works on the digits as they are. With the shifted divisor
// the estimate, after checking it against the second divisor digit, is at
// most one too large; that case shows as a borrow out of the window and is
// undone by adding the divisor back once.
//
// Rejected: estimating from the divisor as it is and, when an estimate
// overshoots, negating the remainder and counting the quotient down from
// there on. Each overshoot negates the whole remainder, and with a small top
// divisor digit (that of 10^20 is 5) most estimates overshoot, so dividing
// an n-digit number by a two-digit one takes about n^2 digit steps, not 2n.
void big_div_digits(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* q, Uint* nq, BigDigit* r,
                    Uint* nr)
{
    QRTS_ASSERT(ny >= 2 && y[ny - 1] != 0);
    memmove(r, x, nx * sizeof(BigDigit));
    if (nx < ny) {
        if (q) {
            q[0] = 0;
            *nq = 1;
        }
        *nr = nx;
        return;
    }
    unsigned s = (unsigned)__builtin_clzll(y[ny - 1]);
    BigDigit v1 = big_shifted_digit(y, ny, ny - 1, s);
    BigDigit v2 = big_shifted_digit(y, ny, ny - 2, s);
    BigDigitDivisor v1_inv;
    big_digit_divisor_init(&v1_inv, v1);

    // Before step j the remainder is below y * B^(j+1), so its digits above
    // j + ny are zero; r[nx] is read as zero.
    for (Uint j = nx - ny + 1; j-- > 0;) {
        Uint top = j + ny;
        BigDigit u0 = big_shifted_digit(r, nx, top, s);
        BigDigit u1 = big_shifted_digit(r, nx, top - 1, s);
        BigDigit u2 = big_shifted_digit(r, nx, top - 2, s);
        QRTS_ASSERT(u0 <= v1);

        BigDigit qhat, rhat;
        bool rhat_overflow;
        if (u0 == v1) {
            qhat = BIG_ALL_ONES;
            BigDoubleDigit t = (BigDoubleDigit)u1 + v1;  // u0 B + u1 - qhat v1
            rhat = (BigDigit)t;
            rhat_overflow = (t >> BIG_DIGIT_BITS) != 0;
        } else {
            qhat = big_udiv_preinv(u0, u1, v1, v1_inv.inv, &rhat);
            rhat_overflow = false;
        }
        while (!rhat_overflow &&
               (BigDoubleDigit)qhat * v2 > (((BigDoubleDigit)rhat << BIG_DIGIT_BITS) | u2)) {
            qhat--;
            BigDoubleDigit t = (BigDoubleDigit)rhat + v1;
            rhat = (BigDigit)t;
            rhat_overflow = (t >> BIG_DIGIT_BITS) != 0;
        }

        if (qhat != 0) {
            BigDigit wtop = top < nx ? r[top] : 0;
            BigDigit borrow = big_submul_digit(r + j, y, ny, qhat);
            if (wtop < borrow) {
                qhat--;
                wtop = wtop - borrow + big_add_in_place(r + j, y, ny);
            } else {
                wtop -= borrow;
            }
            if (top < nx)
                r[top] = wtop;
            else
                QRTS_ASSERT(wtop == 0);
        }
        if (q)
            q[j] = qhat;
    }
    if (q)
        *nq = big_normalize(q, nx - ny + 1);
    *nr = big_normalize(r, nx);
}

Term big_div(Term x, Term y, Term* q)
{
    const BigDigit* xd = big_digits(x);
    const BigDigit* yd = big_digits(y);
    Uint nx = big_arity(x), ny = big_arity(y);
    bool neg = big_sign(x) != big_sign(y);
    BigDigit* qd = (BigDigit*)(q + 1);
    Uint nq;
    if (ny == 1) {
        big_div_digit(xd, nx, yd[0], qd, &nq);
    } else {
        // The remainder is worked out in the words after the quotient.
        BigDigit* rd = (BigDigit*)(q + (nx - ny + 2) + 1);
        Uint nr;
        big_div_digits(xd, nx, yd, ny, qd, &nq, rd, &nr);
    }
    return big_make_result(q, nq, neg);
}

Term big_rem(Term x, Term y, Term* r)
{
    const BigDigit* xd = big_digits(x);
    const BigDigit* yd = big_digits(y);
    Uint nx = big_arity(x), ny = big_arity(y);
    BigDigit* rd = (BigDigit*)(r + 1);
    Uint nr;
    if (ny == 1) {
        rd[0] = big_rem_digit(xd, nx, yd[0]);
        nr = 1;
    } else {
        big_div_digits(xd, nx, yd, ny, nullptr, nullptr, rd, &nr);
    }
    return big_make_result(r, nr, big_sign(x));
}

int big_div_rem(Term x, Term y, Term* q, Term* qres, Term* r, Term* rres)
{
    const BigDigit* xd = big_digits(x);
    const BigDigit* yd = big_digits(y);
    Uint nx = big_arity(x), ny = big_arity(y);
    BigDigit* qd = (BigDigit*)(q + 1);
    BigDigit* rd = (BigDigit*)(r + 1);
    Uint nq, nr;
    if (ny == 1) {
        rd[0] = big_div_digit(xd, nx, yd[0], qd, &nq);
        nr = 1;
    } else {
        big_div_digits(xd, nx, yd, ny, qd, &nq, rd, &nr);
    }
    Term qt = big_make_result(q, nq, big_sign(x) != big_sign(y));
    Term rt = big_make_result(r, nr, big_sign(x));
    if (is_nil(qt) || is_nil(rt))
        return 0;
    *qres = qt;
    *rres = rt;
    return 1;
}

// ---------------------------------------------------------------------------
// Bitwise operations

enum BigBitOp { BIG_BAND, BIG_BOR, BIG_BXOR };

// Reads the digits of a signed magnitude as its two's complement, extended
// with its sign beyond its length: -m is (not m) + 1, the 1 carrying up
// through the low zero digits.
struct BigTwos {
    const BigDigit* digits;
    Uint n;
    bool negative;
    BigDigit carry;
};

static inline BigDigit big_twos_digit(BigTwos* t, Uint i)
{
    if (i >= t->n)
        return t->negative ? BIG_ALL_ONES : 0;
    BigDigit v = t->digits[i];
    if (!t->negative)
        return v;
    BigDigit out = ~v + t->carry;
    t->carry &= v == 0;
    return out;
}

// Turns n two's-complement digits (infinitely extended with the sign) back
// into a magnitude in place; the result may be one digit longer.
static Uint big_from_twos_complement(BigDigit* r, Uint n, bool negative)
{
    if (!negative)
        return big_normalize(r, n);
    while (n > 1 && r[n - 1] == BIG_ALL_ONES)
        n--;
    BigDigit carry = 1;
    for (Uint i = 0; i < n; i++) {
        r[i] = ~r[i] + carry;
        carry &= r[i] == 0;
    }
    if (carry)
        r[n++] = 1;
    return big_normalize(r, n);
}

static Term big_bitwise(BigBitOp op, Term x, Term y, Term* r)
{
    if (big_arity(x) < big_arity(y)) {
        Term t = x;
        x = y;
        y = t;
    }
    BigTwos a = {big_digits(x), big_arity(x), big_sign(x), 1};
    BigTwos b = {big_digits(y), big_arity(y), big_sign(y), 1};
    BigDigit* rd = (BigDigit*)(r + 1);
    bool neg;
    // A non-negative shorter operand ends an and at its own length.
    Uint n = a.n;
    switch (op) {
    case BIG_BAND:
        neg = a.negative && b.negative;
        if (!b.negative)
            n = b.n;
        for (Uint i = 0; i < n; i++)
            rd[i] = big_twos_digit(&a, i) & big_twos_digit(&b, i);
        break;
    case BIG_BOR:
        neg = a.negative || b.negative;
        for (Uint i = 0; i < n; i++)
            rd[i] = big_twos_digit(&a, i) | big_twos_digit(&b, i);
        break;
    case BIG_BXOR:
        neg = a.negative != b.negative;
        for (Uint i = 0; i < n; i++)
            rd[i] = big_twos_digit(&a, i) ^ big_twos_digit(&b, i);
        break;
    }
    return big_make_result(r, big_from_twos_complement(rd, n, neg), neg);
}

Term big_band(Term x, Term y, Term* r) { return big_bitwise(BIG_BAND, x, y, r); }
Term big_bor(Term x, Term y, Term* r) { return big_bitwise(BIG_BOR, x, y, r); }
Term big_bxor(Term x, Term y, Term* r) { return big_bitwise(BIG_BXOR, x, y, r); }

Term big_bnot(Term x, Term* r)
{
    const BigDigit one = 1;
    BigDigit* rd = (BigDigit*)(r + 1);
    if (big_sign(x))
        return big_make_result(r, big_sub_magnitudes(big_digits(x), big_arity(x), &one, 1, rd), false);
    return big_make_result(r, big_add_magnitudes(big_digits(x), big_arity(x), &one, 1, rd), true);
}

// ---------------------------------------------------------------------------
// Shifts

Term big_lshift(Term x, Sint s, Term* r)
{
    const BigDigit* xd = big_digits(x);
    Uint nx = big_arity(x);
    bool neg = big_sign(x);
    BigDigit* rd = (BigDigit*)(r + 1);

    if (s == 0) {
        memmove(rd, xd, nx * sizeof(BigDigit));
        return big_make_result(r, nx, neg);
    }
    if (big_is_zero_digits(xd, nx))
        return make_small(0);

    if (s > 0) {
        Uint ds = (Uint)s / BIG_DIGIT_BITS;
        unsigned bs = (unsigned)((Uint)s % BIG_DIGIT_BITS);
        Uint n;
        // From the top down, so that the destination may be the source.
        if (bs == 0) {
            memmove(rd + ds, xd, nx * sizeof(BigDigit));
            n = nx + ds;
        } else {
            BigDigit top = xd[nx - 1] >> (BIG_DIGIT_BITS - bs);
            rd[nx + ds] = top;
            for (Uint i = nx - 1; i > 0; i--)
                rd[i + ds] = (xd[i] << bs) | (xd[i - 1] >> (BIG_DIGIT_BITS - bs));
            rd[ds] = xd[0] << bs;
            n = nx + ds + (top != 0);
        }
        memset(rd, 0, ds * sizeof(BigDigit));
        return big_make_result(r, n, neg);
    }

    Uint rs = 0 - (Uint)s;
    Uint ds = rs / BIG_DIGIT_BITS;
    unsigned bs = (unsigned)(rs % BIG_DIGIT_BITS);
    if (ds >= nx)
        return make_small(neg ? -1 : 0);
    // Rounding towards minus infinity: a negative number whose shifted-out
    // bits are not all zero moves one further from zero.
    bool round_away = false;
    if (neg) {
        for (Uint i = 0; i < ds && !round_away; i++)
            round_away = xd[i] != 0;
        if (bs != 0 && (xd[ds] << (BIG_DIGIT_BITS - bs)) != 0)
            round_away = true;
    }
    Uint n = nx - ds;
    // From the bottom up, so that the destination may be the source.
    if (bs == 0) {
        memmove(rd, xd + ds, n * sizeof(BigDigit));
    } else {
        for (Uint i = 0; i + 1 < n; i++)
            rd[i] = (xd[i + ds] >> bs) | (xd[i + ds + 1] << (BIG_DIGIT_BITS - bs));
        rd[n - 1] = xd[nx - 1] >> bs;
    }
    n = big_normalize(rd, n);
    if (round_away) {
        const BigDigit one = 1;
        n = big_add_magnitudes(rd, n, &one, 1, rd);
    }
    return big_make_result(r, n, neg);
}
