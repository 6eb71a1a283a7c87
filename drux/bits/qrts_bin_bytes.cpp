// Reading the bytes of binaries.
#include "drux/bits/qrts_bin_bytes.h"

#include <cstring>

// Gives byte-aligned access to a binary's data, copying only when it starts inside a byte, and
// builds byte lists from the last byte back, so that each cell's tail already exists.
const byte* qrts_get_aligned_binary_bytes(Term bin, Uint* size, byte** tmp)
{
    byte* base;
    Uint offset, bits;
    qrts_get_bitstring(bin, &base, &offset, &bits);
    *size = bits / 8;
    if ((offset & 7) == 0) {
        *tmp = nullptr;
        return base + offset / 8;
    }
    // An empty binary still requests one byte, so the allocation size is never zero.
    byte* copy = (byte*)qrts_alloc(QRTS_ALC_T_TMP, *size ? *size : 1);
    qrts_copy_bits_fwd(base, offset, copy, 0, *size * 8);
    *tmp = copy;
    return copy;
}

void qrts_free_aligned_binary_bytes(byte* tmp)
{
    if (tmp)
        qrts_free(QRTS_ALC_T_TMP, tmp);
}

Term qrts_bin_bytes_to_list(Term tail, Term** hpp, const byte* data, Uint count, Uint shift)
{
    Term* hp = *hpp;
    Term list = tail;
    if (shift == 0) {
        for (Uint i = count; i-- > 0;) {
            list = CONS(hp, make_small(data[i]), list);
            hp += 2;
        }
    } else {
        for (Uint i = count; i-- > 0;) {
            // With shift 3, 10110011 followed by 01000000 gives 10011000 | 010 = 10011010; the
            // cast drops the bits shifted above the byte.
            byte b = (byte)((data[i] << shift) | (data[i + 1] >> (8 - shift)));
            list = CONS(hp, make_small(b), list);
            hp += 2;
        }
    }
    *hpp = hp;
    return list;
}
