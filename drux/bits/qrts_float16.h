// IEEE 754 half precision (binary16) to and from double, for 16-bit float
// segments of the bit syntax. Bit-exact on every platform: no reliance on a
// compiler's half-float type, whose conversions may round twice.
#pragma once

#include <cstring>

#include "base/qrts_base.h"

// The half nearest to d, ties to even. Magnitudes beyond the largest half
// (65504, rounding up from 65520) become infinities; NaN stays a NaN.
QRTS_FORCE_INLINE Uint16 qrts_double_to_half(double d)
{
    Uint64 bits;
    memcpy(&bits, &d, sizeof bits);
    Uint16 sign = (Uint16)((bits >> 48) & 0x8000);
    unsigned exp = (unsigned)(bits >> 52) & 0x7FF;
    Uint64 mant = bits & ((Uint64(1) << 52) - 1);

    if (exp == 0x7FF)
        return sign | 0x7C00 | (mant ? 0x200 : 0);
    int e = (int)exp - 1023;
    if (e > 15)
        return sign | 0x7C00;
    if (e >= -14) {
        // Normal range: keep 10 of the 52 fraction bits.
        Uint64 q = mant >> 42;
        Uint64 rem = mant & ((Uint64(1) << 42) - 1);
        Uint64 half = Uint64(1) << 41;
        if (rem > half || (rem == half && (q & 1)))
            q++;
        // A carry out of the fraction steps the exponent; past 15 it is inf.
        Uint64 h = ((Uint64)(e + 15) << 10) + q;
        return sign | (h >= 0x7C00 ? 0x7C00 : (Uint16)h);
    }
    if (exp == 0)
        return sign;  // a double subnormal is far below the smallest half
    // Subnormal halves count units of 2^-24; the significand m is worth
    // m * 2^(e - 52), so it holds m >> (28 - e) units. Rounding up from the
    // largest subnormal gives the smallest normal, whose encoding follows.
    Uint64 m = mant | (Uint64(1) << 52);
    unsigned shift = (unsigned)(28 - e);
    if (shift > 53)
        return sign;
    Uint64 q = m >> shift;
    Uint64 rem = m & ((Uint64(1) << shift) - 1);
    Uint64 half = Uint64(1) << (shift - 1);
    if (rem > half || (rem == half && (q & 1)))
        q++;
    return sign | (Uint16)q;
}

// The exact double of a half.
QRTS_FORCE_INLINE double qrts_half_to_double(Uint16 h)
{
    Uint64 sign = (Uint64)(h & 0x8000) << 48;
    unsigned exp = (h >> 10) & 0x1F;
    Uint64 mant = h & 0x3FF;
    Uint64 bits;
    if (exp == 0x1F) {
        bits = sign | (Uint64(0x7FF) << 52) | (mant << 42);
    } else if (exp != 0) {
        bits = sign | ((Uint64)(exp - 15 + 1023) << 52) | (mant << 42);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise so the leading bit becomes the hidden one.
        int e = -14;
        while (!(mant & 0x400)) {
            mant <<= 1;
            e--;
        }
        bits = sign | ((Uint64)(e + 1023) << 52) | ((mant & 0x3FF) << 42);
    }
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}
