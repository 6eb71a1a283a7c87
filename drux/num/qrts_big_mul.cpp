// Bignum multiplication: by one digit, schoolbook, squaring, Karatsuba and
// Toom-3.
#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_digits.h"

// Where each method takes over, in digits of the shorter operand, measured
// under the emulator (bench/run bignum, thresholds 16 to 256 tried at 16 to
// 2048 digits): schoolbook below the Karatsuba threshold, Karatsuba below
// the Toom-3 one. Squares keep the squaring loop longer, since it does half
// the digit products of the schoolbook. Between 128 and 256 the Toom-3
// threshold moved the 2048-digit rows by less than the rounds' noise.
#define BIG_KARATSUBA_THRESHOLD 48
#define BIG_KARATSUBA_SQUARE_THRESHOLD 64
#define BIG_TOOM3_THRESHOLD 192
#define BIG_TOOM3_SQUARE_THRESHOLD 256

Term small_times(Sint a, Sint b, Term* buffer)
{
    __int128 p = (__int128)a * b;
    if (p >= MIN_SMALL && p <= MAX_SMALL)
        return make_small((Sint)p);
    bool neg = p < 0;
    BigDoubleDigit m = neg ? -(BigDoubleDigit)p : (BigDoubleDigit)p;
    BigDigit* d = (BigDigit*)(buffer + 1);
    d[0] = (BigDigit)m;
    d[1] = (BigDigit)(m >> BIG_DIGIT_BITS);
    return big_make_result(buffer, d[1] != 0 ? 2 : 1, neg);
}

Uint big_mul_digit(const BigDigit* x, Uint nx, BigDigit d, BigDigit* r)
{
    switch (d) {
    case 0:
        r[0] = 0;
        return 1;
    case 1:
        memmove(r, x, nx * sizeof(BigDigit));
        return nx;
    case 2: {
        BigDigit top = 0;
        for (Uint i = 0; i < nx; i++) {
            BigDigit v = x[i];
            r[i] = (v << 1) | top;
            top = v >> (BIG_DIGIT_BITS - 1);
        }
        if (top) {
            r[nx] = top;
            return nx + 1;
        }
        return nx;
    }
    default: {
        BigDigit carry = 0;
        for (Uint i = 0; i < nx; i++) {
            BigDoubleDigit p = (BigDoubleDigit)x[i] * d + carry;
            r[i] = (BigDigit)p;
            carry = (BigDigit)(p >> BIG_DIGIT_BITS);
        }
        if (carry) {
            r[nx] = carry;
            return nx + 1;
        }
        return nx;
    }
    }
}

// One row per digit of the longer operand x: r[i..i+ny) += x[i] * y, then the
// row's carry is stored (not added) at r[i+ny], which no earlier row wrote.
static Uint big_mul_schoolbook(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    memset(r, 0, ny * sizeof(BigDigit));
    for (Uint i = 0; i < nx; i++) {
        BigDigit xi = x[i];
        BigDigit* ri = r + i;
        BigDigit carry = 0;
        switch (xi) {
        case 0:
            break;
        case 1:
            for (Uint j = 0; j < ny; j++)
                ri[j] = big_digit_add(ri[j], y[j], carry);
            break;
        case 2: {
            BigDigit top = 0;
            for (Uint j = 0; j < ny; j++) {
                BigDigit v = y[j];
                ri[j] = big_digit_add(ri[j], (v << 1) | top, carry);
                top = v >> (BIG_DIGIT_BITS - 1);
            }
            carry += top;
            break;
        }
        default:
            carry = big_addmul_digit(ri, y, ny, xi);
            break;
        }
        ri[ny] = carry;
    }
    return big_normalize(r, nx + ny);
}

// x^2 for n >= 2 digits: each cross product xi xj (i < j) once, the sum of
// them doubled by a one-bit shift, then the squares xi^2 added at 2i.
static Uint big_mul_square(const BigDigit* x, Uint n, BigDigit* r)
{
    // Cross products into r[1..2n-1); row i adds at positions 2i+1..i+n-1
    // and stores its carry at i+n.
    r[0] = 0;
    BigDigit carry = 0;
    for (Uint j = 1; j < n; j++) {
        BigDoubleDigit p = (BigDoubleDigit)x[0] * x[j] + carry;
        r[j] = (BigDigit)p;
        carry = (BigDigit)(p >> BIG_DIGIT_BITS);
    }
    r[n] = carry;
    for (Uint i = 1; i + 1 < n; i++)
        r[i + n] = big_addmul_digit(r + 2 * i + 1, x + i + 1, n - i - 1, x[i]);
    r[2 * n - 1] = 0;

    // Their sum is below B^2n / 2, so doubling loses no bit.
    BigDigit top = 0;
    for (Uint i = 0; i < 2 * n; i++) {
        BigDigit v = r[i];
        r[i] = (v << 1) | top;
        top = v >> (BIG_DIGIT_BITS - 1);
    }
    QRTS_ASSERT(top == 0);

    carry = 0;
    for (Uint i = 0; i < n; i++) {
        BigDoubleDigit sq = (BigDoubleDigit)x[i] * x[i];
        r[2 * i] = big_digit_add(r[2 * i], (BigDigit)sq, carry);
        r[2 * i + 1] = big_digit_add(r[2 * i + 1], (BigDigit)(sq >> BIG_DIGIT_BITS), carry);
    }
    QRTS_ASSERT(carry == 0);
    return big_normalize(r, 2 * n);
}

static Uint big_mul_longer_first(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    return nx >= ny ? big_mul_digits(x, nx, y, ny, r) : big_mul_digits(y, ny, x, nx, r);
}

// Karatsuba, subtractive form. With B the digit base and m = ceil(nx / 2),
// x = x1 B^m + x0 and y = y1 B^m + y0 (y1 zero when y has at most m digits):
//   x y = z2 B^2m + (z0 + z2 - (x1 - x0)(y1 - y0)) B^m + z0
// with z0 = x0 y0 and z2 = x1 y1. The three products recurse through
// big_mul_digits; one scratch area of 4m + 1 digits per level holds the
// differences, their product and the middle term.
static Uint big_mul_karatsuba(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    bool square = x == y && nx == ny;
    Uint m = (nx + 1) / 2;
    Uint n = nx + ny;
    const BigDigit* x0 = x;
    const BigDigit* x1 = x + m;
    Uint nx0 = big_normalize(x0, m);
    Uint nx1 = nx - m;
    const BigDigit* y0 = y;
    const BigDigit* y1 = y + m;
    Uint ny0 = big_normalize(y0, ny < m ? ny : m);
    Uint ny1 = ny > m ? ny - m : 0;  // 0: y1 is zero

    // Scratch layout: p = dx dy in [0, 2m); dx in [2m, 3m) and dy in [3m, 4m),
    // whose space the middle term t takes over in [2m, 4m + 1) once p is made.
    BigDigit* scratch = (BigDigit*)qrts_alloc(QRTS_ALC_T_TMP, (4 * m + 1) * sizeof(BigDigit));
    BigDigit* p = scratch;
    BigDigit* dx = scratch + 2 * m;
    BigDigit* dy = scratch + 3 * m;
    BigDigit* t = scratch + 2 * m;

    // z0 at the bottom of r, z2 from digit 2m, zeros in between and above.
    Uint nz0 = big_mul_longer_first(x0, nx0, y0, ny0, r);
    memset(r + nz0, 0, (2 * m - nz0) * sizeof(BigDigit));
    Uint nz2;
    if (ny1 == 0) {
        r[2 * m] = 0;
        nz2 = 1;
    } else {
        nz2 = big_mul_longer_first(x1, nx1, y1, ny1, r + 2 * m);
    }
    memset(r + 2 * m + nz2, 0, (n - 2 * m - nz2) * sizeof(BigDigit));

    // dx = |x1 - x0| and dy = |y1 - y0|, noting which differences are negative.
    bool dx_neg = big_comp_digits(x1, nx1, x0, nx0) < 0;
    Uint ndx = dx_neg ? big_sub_magnitudes(x0, nx0, x1, nx1, dx) : big_sub_magnitudes(x1, nx1, x0, nx0, dx);
    const BigDigit* dyp;
    Uint ndy;
    bool dy_neg;
    if (square) {
        dyp = dx;
        ndy = ndx;
        dy_neg = dx_neg;
    } else if (ny1 == 0) {
        dyp = y0;
        ndy = ny0;
        dy_neg = !big_is_zero_digits(y0, ny0);
    } else {
        dy_neg = big_comp_digits(y1, ny1, y0, ny0) < 0;
        ndy = dy_neg ? big_sub_magnitudes(y0, ny0, y1, ny1, dy) : big_sub_magnitudes(y1, ny1, y0, ny0, dy);
        dyp = dy;
    }
    Uint np = big_mul_longer_first(dx, ndx, dyp, ndy, p);

    // t = z0 + z2 -+ p = x1 y0 + x0 y1.
    const BigDigit* z2 = r + 2 * m;
    Uint nt = nz0 >= nz2 ? big_add_magnitudes(r, nz0, z2, nz2, t) : big_add_magnitudes(z2, nz2, r, nz0, t);
    if (dx_neg == dy_neg)
        nt = big_sub_magnitudes(t, nt, p, np, t);
    else
        nt = nt >= np ? big_add_magnitudes(t, nt, p, np, t) : big_add_magnitudes(p, np, t, nt, t);

    // r += t B^m. The product fits n digits, so neither t nor the carry
    // reaches beyond them.
    QRTS_ASSERT(m + nt <= n);
    BigDigit carry = 0;
    Uint i = 0;
    for (; i < nt; i++)
        r[m + i] = big_digit_add(r[m + i], t[i], carry);
    for (; carry; i++) {
        QRTS_ASSERT(m + i < n);
        r[m + i] = big_digit_add(r[m + i], 0, carry);
    }
    qrts_free(QRTS_ALC_T_TMP, scratch);
    return big_normalize(r, n);
}

// r = x + y for any lengths (r may be x or y); returns the length.
static Uint big_add_any(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    return nx >= ny ? big_add_magnitudes(x, nx, y, ny, r) : big_add_magnitudes(y, ny, x, nx, r);
}

// r[0..) += y[0..ny), carrying as far as needed; the sum fits the room of r.
static void big_add_at(BigDigit* r, const BigDigit* y, Uint ny)
{
    BigDigit carry = 0;
    Uint i = 0;
    for (; i < ny; i++)
        r[i] = big_digit_add(r[i], y[i], carry);
    for (; carry; i++)
        r[i] = big_digit_add(r[i], 0, carry);
}

// x / d for an exact divisor d (2 or 3 here), in place.
static Uint big_div_exact_digit(BigDigit* x, Uint n, BigDigit d)
{
    Uint nq;
    BigDigit rem = big_div_digit(x, n, d, x, &nq);
    QRTS_ASSERT(rem == 0);
    (void)rem;
    return nq;
}

// The values at 1, -1 and 2 of p = p0 + p1 X + p2 X^2 (X = B^k; p0 and p1
// of k digits, p2 of n2 <= k): v1 = p0 + p1 + p2, vm1 = |p0 - p1 + p2| with
// its sign, v2 = p0 + 2 p1 + 4 p2; each takes k + 1 digits.
struct BigToomValues {
    BigDigit* v1;
    BigDigit* vm1;
    BigDigit* v2;
    Uint n1, nm1, n2;
    bool m1_neg;
};

static void big_toom3_values(const BigDigit* p, Uint k, Uint n2, BigToomValues* v)
{
    const BigDigit* p0 = p;
    const BigDigit* p1 = p + k;
    const BigDigit* p2 = p + 2 * k;
    Uint np0 = big_normalize(p0, k), np1 = big_normalize(p1, k), np2 = big_normalize(p2, n2);
    // t = p0 + p2 goes into v2's room first.
    Uint nt = big_add_any(p0, np0, p2, np2, v->v2);
    v->n1 = big_add_any(v->v2, nt, p1, np1, v->v1);
    if (big_comp_digits(v->v2, nt, p1, np1) >= 0) {
        v->m1_neg = false;
        v->nm1 = big_sub_magnitudes(v->v2, nt, p1, np1, v->vm1);
    } else {
        v->m1_neg = true;
        v->nm1 = big_sub_magnitudes(p1, np1, v->v2, nt, v->vm1);
    }
    // v2 = 2 (2 p2 + p1) + p0.
    Uint n = big_mul_digit(p2, np2, 2, v->v2);
    n = big_add_any(v->v2, n, p1, np1, v->v2);
    n = big_mul_digit(v->v2, n, 2, v->v2);
    v->n2 = big_add_any(v->v2, n, p0, np0, v->v2);
}

// Toom-3: x and y cut in three parts of k = ceil(nx / 3) digits (y's top
// part shorter, not empty) are polynomials in X = B^k; their product
// c0 + c1 X + ... + c4 X^4 comes from five products of the values at 0, 1,
// -1, 2 and infinity, each a third of the size:
//   w0 = c0, w1 = c0 + c1 + c2 + c3 + c4, wm1 = c0 - c1 + c2 - c3 + c4,
//   w2 = c0 + 2 c1 + 4 c2 + 8 c3 + 16 c4, winf = c4
// so c2 = (w1 + wm1) / 2 - c0 - c4, c1 + c3 = (w1 - wm1) / 2 and
// 3 c3 = (w2 - c0 - 4 c2 - 16 c4) / 2 - (c1 + c3). The parts are not
// negative, so neither are the coefficients nor any step on the way.
static Uint big_mul_toom3(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    bool square = x == y && nx == ny;
    Uint k = (nx + 2) / 3;
    QRTS_ASSERT(ny > 2 * k);
    Uint nx2 = nx - 2 * k, ny2 = ny - 2 * k;
    Uint n = nx + ny;

    // Scratch: the values of x and y (3 (k + 1) digits each), the products
    // w1, wm1, w2 (2k + 2 digits each) and c2, c13, u (2k + 3 each).
    Uint vk = k + 1, wk = 2 * k + 3;
    BigDigit* scratch = (BigDigit*)qrts_alloc(QRTS_ALC_T_TMP, (6 * vk + 6 * wk) * sizeof(BigDigit));
    BigToomValues a = {scratch, scratch + vk, scratch + 2 * vk, 0, 0, 0, false};
    BigToomValues b = {scratch + 3 * vk, scratch + 4 * vk, scratch + 5 * vk, 0, 0, 0, false};
    BigDigit* w1 = scratch + 6 * vk;
    BigDigit* wm1 = w1 + wk;
    BigDigit* w2 = wm1 + wk;
    BigDigit* c2 = w2 + wk;
    BigDigit* c13 = c2 + wk;
    BigDigit* u = c13 + wk;

    big_toom3_values(x, k, nx2, &a);
    if (square)
        b = a;
    else
        big_toom3_values(y, k, ny2, &b);
    Uint nw1 = big_mul_longer_first(a.v1, a.n1, b.v1, b.n1, w1);
    Uint nwm1 = big_mul_longer_first(a.vm1, a.nm1, b.vm1, b.nm1, wm1);
    bool wm1_neg = a.m1_neg != b.m1_neg && !big_is_zero_digits(wm1, nwm1);
    Uint nw2 = big_mul_longer_first(a.v2, a.n2, b.v2, b.n2, w2);

    // c0 = w0 at the bottom of r, c4 = winf from digit 4k, zeros between.
    Uint nx0 = big_normalize(x, k), ny0 = big_normalize(y, k);
    Uint nw0 = big_mul_longer_first(x, nx0, y, ny0, r);
    memset(r + nw0, 0, (4 * k - nw0) * sizeof(BigDigit));
    Uint nw4 = big_mul_longer_first(x + 2 * k, big_normalize(x + 2 * k, nx2), y + 2 * k,
                                    big_normalize(y + 2 * k, ny2), r + 4 * k);
    memset(r + 4 * k + nw4, 0, (n - 4 * k - nw4) * sizeof(BigDigit));
    const BigDigit* w0 = r;
    const BigDigit* w4 = r + 4 * k;

    // c2 = (w1 + wm1) / 2 - c0 - c4 and c1 + c3 = (w1 - wm1) / 2.
    Uint nc2, nc13;
    if (wm1_neg) {
        nc2 = big_sub_magnitudes(w1, nw1, wm1, nwm1, c2);
        nc13 = big_add_any(w1, nw1, wm1, nwm1, c13);
    } else {
        nc2 = big_add_any(w1, nw1, wm1, nwm1, c2);
        nc13 = big_sub_magnitudes(w1, nw1, wm1, nwm1, c13);
    }
    nc2 = big_div_exact_digit(c2, nc2, 2);
    nc2 = big_sub_magnitudes(c2, nc2, w0, nw0, c2);
    nc2 = big_sub_magnitudes(c2, nc2, w4, nw4, c2);
    nc13 = big_div_exact_digit(c13, nc13, 2);

    // c3 = ((w2 - c0 - 4 c2 - 16 c4) / 2 - (c1 + c3)) / 3, in u.
    Uint nu = big_sub_magnitudes(w2, nw2, w0, nw0, u);
    Uint nt = big_mul_digit(c2, nc2, 4, wm1);  // wm1 is free again
    nu = big_sub_magnitudes(u, nu, wm1, nt, u);
    nt = big_mul_digit(w4, nw4, 16, wm1);
    nu = big_sub_magnitudes(u, nu, wm1, nt, u);
    nu = big_div_exact_digit(u, nu, 2);
    nu = big_sub_magnitudes(u, nu, c13, nc13, u);
    Uint nc3 = big_div_exact_digit(u, nu, 3);
    Uint nc1 = big_sub_magnitudes(c13, nc13, u, nc3, c13);

    // r += c1 X + c2 X^2 + c3 X^3; the product fits n digits, so no carry
    // runs past them.
    if (!big_is_zero_digits(c13, nc1))
        big_add_at(r + k, c13, nc1);
    if (!big_is_zero_digits(c2, nc2))
        big_add_at(r + 2 * k, c2, nc2);
    if (!big_is_zero_digits(u, nc3))
        big_add_at(r + 3 * k, u, nc3);
    qrts_free(QRTS_ALC_T_TMP, scratch);
    return big_normalize(r, n);
}

Uint big_mul_digits(const BigDigit* x, Uint nx, const BigDigit* y, Uint ny, BigDigit* r)
{
    QRTS_ASSERT(nx >= ny);
    bool square = x == y && nx == ny;
    // Toom-3 cuts both operands in three; a much shorter y would leave its
    // top part empty.
    if (ny >= (square ? BIG_TOOM3_SQUARE_THRESHOLD : BIG_TOOM3_THRESHOLD) && 3 * ny > 2 * nx + 6)
        return big_mul_toom3(x, nx, y, ny, r);
    if (ny >= (square ? BIG_KARATSUBA_SQUARE_THRESHOLD : BIG_KARATSUBA_THRESHOLD))
        return big_mul_karatsuba(x, nx, y, ny, r);
    if (square && nx >= 2)
        return big_mul_square(x, nx, r);
    return big_mul_schoolbook(x, nx, y, ny, r);
}

// The magnitude of x * y into r, which holds nx + ny digits.
static Uint big_mul_magnitudes(Term x, Term y, BigDigit* r)
{
    const BigDigit* xd = big_digits(x);
    const BigDigit* yd = big_digits(y);
    Uint nx = big_arity(x), ny = big_arity(y);
    if (ny == 1)
        return big_mul_digit(xd, nx, yd[0], r);
    if (nx == 1)
        return big_mul_digit(yd, ny, xd[0], r);
    return big_mul_longer_first(xd, nx, yd, ny, r);
}

Term big_times(Term x, Term y, Term* r)
{
    Uint n = big_mul_magnitudes(x, y, (BigDigit*)(r + 1));
    return big_make_result(r, n, big_sign(x) != big_sign(y));
}

Term big_mul_add(Term x, Term y, Term z, Term* r)
{
    BigDigit* rd = (BigDigit*)(r + 1);
    Uint np = big_mul_magnitudes(x, y, rd);
    bool neg;
    Uint n = big_add_signed(rd, np, big_sign(x) != big_sign(y), big_digits(z), big_arity(z), big_sign(z), rd,
                            &neg);
    return big_make_result(r, n, neg);
}
