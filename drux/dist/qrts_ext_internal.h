// Helpers shared by the encoder and the decoder of the external term format.
#pragma once

#include <cstring>

#include "drux/qmb_term.h"

// Big-endian fields.
QRTS_FORCE_INLINE byte* ext_put16(byte* p, Uint v)
{
    p[0] = (byte)(v >> 8);
    p[1] = (byte)v;
    return p + 2;
}
QRTS_FORCE_INLINE byte* ext_put24(byte* p, Uint v)
{
    p[0] = (byte)(v >> 16);
    p[1] = (byte)(v >> 8);
    p[2] = (byte)v;
    return p + 3;
}
QRTS_FORCE_INLINE byte* ext_put32(byte* p, Uint32 v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
    return p + 4;
}
QRTS_FORCE_INLINE byte* ext_put64(byte* p, Uint64 v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
    return p + 8;
}
QRTS_FORCE_INLINE Uint ext_get16(const byte* p) { return ((Uint)p[0] << 8) | p[1]; }
QRTS_FORCE_INLINE Uint ext_get24(const byte* p) { return ((Uint)p[0] << 16) | ((Uint)p[1] << 8) | p[2]; }
QRTS_FORCE_INLINE Uint32 ext_get32(const byte* p)
{
    Uint32 v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
QRTS_FORCE_INLINE Uint64 ext_get64(const byte* p)
{
    Uint64 v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// The zero bytes after an internal tag that put the copied object on an
// 8-byte boundary of memory (0..EXT_INTERNAL_PAD_MAX of them).
QRTS_FORCE_INLINE Uint ext_internal_pad_len(const byte* p) { return (Uint)(-(UWord)p & 7); }
QRTS_FORCE_INLINE byte* ext_internal_pad(byte* p)
{
    const Uint n = ext_internal_pad_len(p);
    memset(p, 0, n);
    return p + n;
}
