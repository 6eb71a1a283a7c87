// Shortest float text. The digits come from Ryu (Ulf Adams, "Ryu: fast
// float-to-string conversion", PLDI 2018) for doubles with the full tables:
// the rounding interval of the double is scaled by a power of ten through
// 64x128-bit products with precomputed powers of five, and digits are removed
// while the interval's ends still differ, rounding to nearest with ties to
// even. The layout of the text is ours (see d2s.h).
#include "float_format/d2s.h"

#include <cstdlib>
#include <cstring>

#include "base/qrts_base.h"
#include "float_format/d2s_tables.h"

#define D2S_MANTISSA_BITS 52
#define D2S_EXPONENT_BITS 11
#define D2S_BIAS 1023

typedef unsigned __int128 D2sUint128;

// ---------------------------------------------------------------------------
// Small integer helpers

// ceil(log2(5^e)) for 0 < e <= 3528; 1 for e = 0.
static inline Sint32 d2s_pow5bits(Sint32 e)
{
    QRTS_ASSERT(e >= 0);
    return (Sint32)(((Uint32)e * 1217359) >> 19) + 1;
}

// floor(log10(2^e)) for 0 <= e <= 1650.
static inline Uint32 d2s_log10_pow2(Sint32 e)
{
    return ((Uint32)e * 78913) >> 18;
}

// floor(log10(5^e)) for 0 <= e <= 2620.
static inline Uint32 d2s_log10_pow5(Sint32 e)
{
    return ((Uint32)e * 732923) >> 20;
}

static inline Uint32 d2s_pow5_factor(Uint64 value)
{
    QRTS_ASSERT(value != 0);
    Uint32 count = 0;
    for (;;) {
        Uint64 q = value / 5;
        if (value - 5 * q != 0)
            break;
        value = q;
        count++;
    }
    return count;
}

static inline bool d2s_multiple_of_pow5(Uint64 value, Uint32 p)
{
    return d2s_pow5_factor(value) >= p;
}

static inline bool d2s_multiple_of_pow2(Uint64 value, Uint32 p)
{
    QRTS_ASSERT(value != 0);
    QRTS_ASSERT(p < 64);
    return (value & ((1ULL << p) - 1)) == 0;
}

// (m * mul) >> j for a 128-bit mul = {low, high} and j >= 64.
static inline Uint64 d2s_mul_shift64(Uint64 m, const Uint64* mul, Sint32 j)
{
    D2sUint128 b0 = (D2sUint128)m * mul[0];
    D2sUint128 b2 = (D2sUint128)m * mul[1];
    return (Uint64)(((b0 >> 64) + b2) >> (j - 64));
}

// The scaled middle (4m), upper (4m + 2) and lower (4m - 1 - mm_shift) ends.
static inline Uint64 d2s_mul_shift_all64(Uint64 m, const Uint64* mul, Sint32 j, Uint64* vp, Uint64* vm,
                                         Uint32 mm_shift)
{
    *vp = d2s_mul_shift64(4 * m + 2, mul, j);
    *vm = d2s_mul_shift64(4 * m - 1 - mm_shift, mul, j);
    return d2s_mul_shift64(4 * m, mul, j);
}

// ---------------------------------------------------------------------------
// Decimal conversion: the value is mantissa * 10^exponent.

struct D2sDecimal {
    Uint64 mantissa;
    Sint32 exponent;
};

static D2sDecimal d2s_d2d(Uint64 ieee_mantissa, Uint32 ieee_exponent)
{
    Sint32 e2;
    Uint64 m2;
    if (ieee_exponent == 0) {
        // Subnormal; subtract 2 more so that the bounds computation has 2 extra bits.
        e2 = 1 - D2S_BIAS - D2S_MANTISSA_BITS - 2;
        m2 = ieee_mantissa;
    } else {
        e2 = (Sint32)ieee_exponent - D2S_BIAS - D2S_MANTISSA_BITS - 2;
        m2 = (1ULL << D2S_MANTISSA_BITS) | ieee_mantissa;
    }
    const bool even = (m2 & 1) == 0;
    const bool accept_bounds = even;

    // The interval of valid representations: [4m2 - 1 - mm_shift, 4m2 + 2]
    // in units of 2^e2. The lower gap is half as wide at a power of two.
    const Uint64 mv = 4 * m2;
    const Uint32 mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;

    // Scale by a power of ten with 128-bit arithmetic.
    Uint64 vr, vp, vm;
    Sint32 e10;
    bool vm_is_trailing_zeros = false;
    bool vr_is_trailing_zeros = false;
    if (e2 >= 0) {
        const Uint32 q = d2s_log10_pow2(e2) - (e2 > 3);
        e10 = (Sint32)q;
        const Sint32 k = D2S_POW5_INV_BITCOUNT + d2s_pow5bits((Sint32)q) - 1;
        const Sint32 i = -e2 + (Sint32)q + k;
        vr = d2s_mul_shift_all64(m2, d2s_pow5_inv_split[q], i, &vp, &vm, mm_shift);
        if (q <= 21) {
            // Only one of mp, mv and mm can be a multiple of 5, if any.
            const Uint32 mv_mod5 = (Uint32)(mv - 5 * (mv / 5));
            if (mv_mod5 == 0) {
                vr_is_trailing_zeros = d2s_multiple_of_pow5(mv, q);
            } else if (accept_bounds) {
                vm_is_trailing_zeros = d2s_multiple_of_pow5(mv - 1 - mm_shift, q);
            } else {
                vp -= d2s_multiple_of_pow5(mv + 2, q);
            }
        }
    } else {
        const Uint32 q = d2s_log10_pow5(-e2) - (-e2 > 1);
        e10 = (Sint32)q + e2;
        const Sint32 i = -e2 - (Sint32)q;
        const Sint32 k = d2s_pow5bits(i) - D2S_POW5_BITCOUNT;
        const Sint32 j = (Sint32)q - k;
        vr = d2s_mul_shift_all64(m2, d2s_pow5_split[i], j, &vp, &vm, mm_shift);
        if (q <= 1) {
            // mv = 4 m2 has at least two trailing zero bits.
            vr_is_trailing_zeros = true;
            if (accept_bounds) {
                // mm = mv - 1 - mm_shift has one trailing zero bit iff mm_shift is 1.
                vm_is_trailing_zeros = mm_shift == 1;
            } else {
                // mp = mv + 2 always has at least one trailing zero bit.
                --vp;
            }
        } else if (q < 63) {
            // Does the full product have at least q trailing zeros?
            vr_is_trailing_zeros = d2s_multiple_of_pow2(mv, q);
        }
    }

    // Remove digits while the interval still holds a shorter number.
    Sint32 removed = 0;
    Uint32 last_removed_digit = 0;
    Uint64 output;
    if (vm_is_trailing_zeros || vr_is_trailing_zeros) {
        // The rare general case.
        for (;;) {
            const Uint64 vp_div10 = vp / 10;
            const Uint64 vm_div10 = vm / 10;
            if (vp_div10 <= vm_div10)
                break;
            const Uint32 vm_mod10 = (Uint32)(vm - 10 * vm_div10);
            const Uint64 vr_div10 = vr / 10;
            const Uint32 vr_mod10 = (Uint32)(vr - 10 * vr_div10);
            vm_is_trailing_zeros &= vm_mod10 == 0;
            vr_is_trailing_zeros &= last_removed_digit == 0;
            last_removed_digit = vr_mod10;
            vr = vr_div10;
            vp = vp_div10;
            vm = vm_div10;
            ++removed;
        }
        if (vm_is_trailing_zeros) {
            for (;;) {
                const Uint64 vm_div10 = vm / 10;
                const Uint32 vm_mod10 = (Uint32)(vm - 10 * vm_div10);
                if (vm_mod10 != 0)
                    break;
                const Uint64 vp_div10 = vp / 10;
                const Uint64 vr_div10 = vr / 10;
                const Uint32 vr_mod10 = (Uint32)(vr - 10 * vr_div10);
                vr_is_trailing_zeros &= last_removed_digit == 0;
                last_removed_digit = vr_mod10;
                vr = vr_div10;
                vp = vp_div10;
                vm = vm_div10;
                ++removed;
            }
        }
        if (vr_is_trailing_zeros && last_removed_digit == 5 && vr % 2 == 0) {
            // The exact value ends in ...50..0: round to even.
            last_removed_digit = 4;
        }
        // Take vr + 1 if vr is outside the bounds or must round up.
        output = vr + ((vr == vm && (!accept_bounds || !vm_is_trailing_zeros)) || last_removed_digit >= 5);
    } else {
        // The common case.
        bool round_up = false;
        const Uint64 vp_div100 = vp / 100;
        const Uint64 vm_div100 = vm / 100;
        if (vp_div100 > vm_div100) {  // two digits at a time
            const Uint64 vr_div100 = vr / 100;
            const Uint32 vr_mod100 = (Uint32)(vr - 100 * vr_div100);
            round_up = vr_mod100 >= 50;
            vr = vr_div100;
            vp = vp_div100;
            vm = vm_div100;
            removed += 2;
        }
        for (;;) {
            const Uint64 vp_div10 = vp / 10;
            const Uint64 vm_div10 = vm / 10;
            if (vp_div10 <= vm_div10)
                break;
            const Uint64 vr_div10 = vr / 10;
            const Uint32 vr_mod10 = (Uint32)(vr - 10 * vr_div10);
            round_up = vr_mod10 >= 5;
            vr = vr_div10;
            vp = vp_div10;
            vm = vm_div10;
            ++removed;
        }
        output = vr + (vr == vm || round_up);
    }
    return {output, e10 + removed};
}

// An integer from 1 to 2^53 - 1 needs no scaling: its digits are its own,
// with the trailing zeros moved into the exponent.
static bool d2s_small_int(Uint64 ieee_mantissa, Uint32 ieee_exponent, D2sDecimal* v)
{
    const Uint64 m2 = (1ULL << D2S_MANTISSA_BITS) | ieee_mantissa;
    const Sint32 e2 = (Sint32)ieee_exponent - D2S_BIAS - D2S_MANTISSA_BITS;
    if (e2 > 0 || e2 < -52)
        return false;  // at least 2^53, or below 1
    const Uint64 mask = (1ULL << -e2) - 1;
    if ((m2 & mask) != 0)
        return false;  // has a fraction
    v->mantissa = m2 >> -e2;
    v->exponent = 0;
    for (;;) {
        Uint64 q = v->mantissa / 10;
        if (v->mantissa - 10 * q != 0)
            break;
        v->mantissa = q;
        v->exponent++;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text

static const char d2s_digit_pairs[200 + 1] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Writes the decimal digits of v so that they end just before end; returns
// the first one. Eight digits at a time while v needs more than 32 bits,
// then four, then pairs.
static char* d2s_write_digits(char* end, Uint64 v)
{
    char* p = end;
    while (v >> 32) {
        Uint64 q = v / 100000000;
        Uint32 r = (Uint32)(v - 100000000 * q);
        v = q;
        for (int k = 0; k < 4; k++) {
            p -= 2;
            memcpy(p, d2s_digit_pairs + 2 * (r % 100), 2);
            r /= 100;
        }
    }
    Uint32 w = (Uint32)v;
    while (w >= 10000) {
        Uint32 r = w % 10000;
        w /= 10000;
        p -= 2;
        memcpy(p, d2s_digit_pairs + 2 * (r % 100), 2);
        p -= 2;
        memcpy(p, d2s_digit_pairs + 2 * (r / 100), 2);
    }
    if (w >= 100) {
        p -= 2;
        memcpy(p, d2s_digit_pairs + 2 * (w % 100), 2);
        w /= 100;
    }
    if (w >= 10) {
        p -= 2;
        memcpy(p, d2s_digit_pairs + 2 * w, 2);
    } else {
        *--p = (char)('0' + w);
    }
    return p;
}

static char* d2s_put(char* out, const char* text, Sint32 len)
{
    memcpy(out, text, (size_t)len);
    return out + len;
}

static char* d2s_zeros(char* out, Sint32 n)
{
    for (Sint32 k = 0; k < n; k++)
        *out++ = '0';
    return out;
}

// Lays out c * 10^d; returns the end of the text.
static char* d2s_layout(char* out, Uint64 c, Sint32 d)
{
    char digits[20];
    char* end = digits + sizeof(digits);
    const char* first = d2s_write_digits(end, c);
    const Sint32 e = (Sint32)(end - first);  // number of digits
    const Sint32 x = e + d - 1;              // exponent of the first digit

    // Fixed notation when not longer than scientific (ties go to fixed),
    // except for integral values of 2^53 or more.
    const Sint32 fmax = e == 1 || x > 9 ? 2 : 1;
    const Sint32 fmin = e == 1 ? -4 : -e - 2;
    const bool fixed = d <= fmax && d >= fmin && !(d == 0 && c >= (1ULL << 53)) &&
                       !(d == 1 && c >= 900719925474100ULL) && !(d == 2 && c >= 90071992547410ULL);

    if (fixed) {
        if (d >= 0) {
            out = d2s_put(out, first, e);
            out = d2s_zeros(out, d);
            out = d2s_put(out, ".0", 2);
        } else if (e + d >= 1) {
            out = d2s_put(out, first, e + d);
            *out++ = '.';
            out = d2s_put(out, first + e + d, -d);
        } else {
            out = d2s_put(out, "0.", 2);
            out = d2s_zeros(out, -(e + d));
            out = d2s_put(out, first, e);
        }
        return out;
    }

    *out++ = first[0];
    *out++ = '.';
    if (e == 1)
        *out++ = '0';
    else
        out = d2s_put(out, first + 1, e - 1);
    *out++ = 'e';
    if (x < 0)
        *out++ = '-';
    char exp_digits[4];
    char* exp_end = exp_digits + sizeof(exp_digits);
    const char* exp_first = d2s_write_digits(exp_end, (Uint64)(x < 0 ? -x : x));
    return d2s_put(out, exp_first, (Sint32)(exp_end - exp_first));
}

int d2s_buffered_n(char* buf, double f)
{
    Uint64 bits;
    memcpy(&bits, &f, sizeof(bits));
    const bool sign = (bits >> (D2S_MANTISSA_BITS + D2S_EXPONENT_BITS)) & 1;
    const Uint64 ieee_mantissa = bits & ((1ULL << D2S_MANTISSA_BITS) - 1);
    const Uint32 ieee_exponent = (Uint32)((bits >> D2S_MANTISSA_BITS) & ((1u << D2S_EXPONENT_BITS) - 1));

    char* out = buf;
    if (ieee_exponent == (1u << D2S_EXPONENT_BITS) - 1) {
        if (ieee_mantissa)
            return (int)(d2s_put(out, "NaN", 3) - buf);
        if (sign)
            *out++ = '-';
        return (int)(d2s_put(out, "Infinity", 8) - buf);
    }
    if (sign)
        *out++ = '-';
    if (ieee_exponent == 0 && ieee_mantissa == 0)
        return (int)(d2s_put(out, "0.0", 3) - buf);

    D2sDecimal v;
    if (!d2s_small_int(ieee_mantissa, ieee_exponent, &v))
        v = d2s_d2d(ieee_mantissa, ieee_exponent);
    return (int)(d2s_layout(out, v.mantissa, v.exponent) - buf);
}

int d2s_buffered(char* buf, double f)
{
    int len = d2s_buffered_n(buf, f);
    buf[len] = '\0';
    return len;
}

char* d2s(double f)
{
    char* text = (char*)malloc(D2S_MAX_CHARS + 1);
    if (text)
        d2s_buffered(text, f);
    return text;
}
