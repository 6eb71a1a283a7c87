// Reading the bytes of binaries: a binary's bytes as one aligned buffer
// (copied when it starts inside a byte), and the byte list of a run of bytes
// at any bit shift.
#pragma once

#include "drux/bits/qrts_bits.h"
#include "drux/qmb_term.h"

// The bytes of a binary term (a bitstring of whole bytes; the caller checks
// that) and their count. When the binary starts at a bit offset they are
// copied into a new block of memory type tmp, stored in *tmp for
// qrts_free_aligned_binary_bytes; otherwise *tmp is null and the bytes are
// the binary's own.
const byte* qrts_get_aligned_binary_bytes(Term bin, Uint* size, byte** tmp);
void qrts_free_aligned_binary_bytes(byte* tmp);

// Calls f(bytes, size) with a binary's bytes, aligned as above, and returns
// what f returns.
template <typename F>
auto qrts_with_binary_bytes(Term bin, F&& f)
{
    Uint size;
    byte* tmp;
    const byte* bytes = qrts_get_aligned_binary_bytes(bin, &size, &tmp);
    auto result = f(bytes, size);
    qrts_free_aligned_binary_bytes(tmp);
    return result;
}

// The list of count byte values in front of tail, written as two-word cells
// upwards from *hpp (the first cell written holds the last byte). With
// shift 0 byte i is data[i]; with shift s (1-7) it is the 8 bits from bit s
// of data[i] on, so count + 1 bytes are read. Advances *hpp past the cells.
Term qrts_bin_bytes_to_list(Term tail, Term** hpp, const byte* data, Uint count, Uint shift);
