// Pieces that the term hashes share: how they read atoms, floats, byte
// elements of lists and the bits of bitstrings.
#pragma once

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/term/qrts_atom.h"

// The atom hash the portable hashes use: the low 32 bits of the atom's hash
// value in the atom table (derived from its text only).
QRTS_FORCE_INLINE Uint32 qrts_atom_hash_value(Term atom)
{
    return (Uint32)atom_tab(atom_val(atom))->slot.bucket.hvalue;
}

// A byte element of a list: a small integer 0 to 255.
QRTS_FORCE_INLINE bool qrts_hash_is_byte(Term t) { return is_small(t) && unsigned_val(t) <= 255; }

// The bits of a double for the portable hashes, which hash -0.0 as 0.0.
QRTS_FORCE_INLINE Uint64 qrts_hash_float_bits(double d)
{
    if (d == 0.0)
        d = 0.0;
    Uint64 bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

// A bitstring as the hashes read it: its whole bytes and trailing bits at a
// bit offset from base.
struct QrtsHashBits {
    const byte* base;
    Uint offset;    // in bits
    Uint bytes;     // whole bytes
    Uint trailing;  // bits after them, 0 to 7
};

QRTS_FORCE_INLINE QrtsHashBits qrts_hash_bits_of(Term bs)
{
    byte* base;
    Uint offset, size;
    qrts_get_bitstring(bs, &base, &offset, &size);
    return QrtsHashBits{base, offset, size / 8, size % 8};
}

// n bits (at most 8) starting at bit pos, right-aligned.
QRTS_FORCE_INLINE Uint32 qrts_hash_get_bits(const byte* base, Uint pos, Uint n)
{
    const byte* p = base + pos / 8;
    Uint shift = pos % 8;
    Uint32 w = (Uint32)p[0] << 8;
    if (shift + n > 8)
        w |= p[1];
    return (w >> (16 - shift - n)) & ((1u << n) - 1);
}

QRTS_FORCE_INLINE Uint32 qrts_hash_bits_byte(const QrtsHashBits* b, Uint i)
{
    return qrts_hash_get_bits(b->base, b->offset + 8 * i, 8);
}

// The trailing bits right-aligned.
QRTS_FORCE_INLINE Uint32 qrts_hash_bits_trailing(const QrtsHashBits* b)
{
    return qrts_hash_get_bits(b->base, b->offset + 8 * b->bytes, b->trailing);
}

// The whole bytes, in place when they start on a byte; otherwise copied into
// a new buffer of the memory type, returned in *copy for the caller to free.
QRTS_FORCE_INLINE const byte* qrts_hash_bits_aligned(const QrtsHashBits* b, byte** copy, QrtsAlcType type)
{
    *copy = nullptr;
    if (b->offset % 8 == 0 || b->bytes == 0)
        return b->base + b->offset / 8;
    *copy = (byte*)qrts_alloc(type, b->bytes);
    qrts_copy_bits_fwd(b->base, b->offset, *copy, 0, 8 * b->bytes);
    return *copy;
}
