// Bit-syntax construction: the runtime side of building bitstrings from
// segments, and appending to them.
//
// Generated code computes a construction's total size, obtains a destination
// (a new bitstring, or the result of an append) and stores the segments one
// after another at a running bit offset, doing the simple ones itself and
// calling the put functions here for the rest. Every put advances the offset
// by the segment's size. Segment flags: QRTS_BSF_LITTLE (otherwise
// big-endian; native order is resolved before) and QRTS_BSF_SIGNED.
//
// Appending: the result of an append is the appendable view (base flags 3)
// of a writable Binary with room to grow, linked through its BinRef into the
// process's writable-binary list. An append to that very view writes in
// place (the previous view turns into a read-only view that still follows
// the Binary); an append to anything else copies into a new writable Binary.
// Starting a match on a view pins its Binary for good (drux/bits/qrts_bits.h).
#pragma once

#include <cstddef>

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

#define QRTS_BSF_LITTLE 0x2
#define QRTS_BSF_SIGNED 0x4

// The construction state. It lives in the two words right before the X
// register array of the scheduler's register block, where the append
// functions find it from the array address they are given; the put
// functions get its address. Read and written by generated code.
struct qmb_bits_state {
    byte* data;   // byte 0 of the bitstring under construction
    Uint offset;  // bits written so far: the next segment goes here
};
static_assert(offsetof(qmb_bits_state, data) == 0 && offsetof(qmb_bits_state, offset) == 8 &&
              sizeof(qmb_bits_state) == 2 * sizeof(Term),
              "read by generated code: the two header words before the X registers");

QRTS_FORCE_INLINE qmb_bits_state* qrts_bits_state_before(Term* x_regs) { return (qmb_bits_state*)x_regs - 1; }

// A writable Binary that must hold n bytes after an append of a total of v
// bits gets 2n bytes up to 16 MiB of data, 1.2n beyond.
#define QRTS_BS_DOUBLING_LIMIT_BITS 0x8000000
// The least a Binary made by copying for an append gets.
#define QRTS_BS_APPEND_MIN_SIZE 256
// A writable Binary made for a size term that is no non-negative small.
#define QRTS_BS_WRITABLE_DEFAULT_SIZE 1024

// Upward hook into the collector (drux/gc/qrts_gc.h), filled by start-up
// (sys/start/qrts_layers.cpp, the terms' step): makes need words free
// between p's heap top and stack top, collecting when they are not (or when
// the tests' torture configuration asks), the root_count terms at roots kept
// as roots. False when p is exiting afterwards.
extern bool (*qrts_bs_make_heap_room_hook)(process* p, Uint need, Term* roots, int root_count);

// ---------------------------------------------------------------------------
// Put functions

// Stores the low n bits of an integer (small or bignum) in two's complement,
// sign-extended beyond the value's width. 1 on success; 0, storing nothing,
// for a value that is not an integer. n = 0 only checks the type.
int qrts_bs_put_integer_be(qmb_bits_state* st, Term value, Uint n);
// The same, least significant byte first; when n is no multiple of 8 the
// field's last n mod 8 bits are the value's top bits, in the high end of the
// last byte.
int qrts_bs_put_integer_le(qmb_bits_state* st, Term value, Uint n);
// A code point as one 16-bit unit, or a surrogate pair above 0xFFFF. 0 when
// the value is no small in 0..0x10FFFF outside 0xD800-0xDFFF.
int qrts_bs_put_utf16(qmb_bits_state* st, Term value, Uint flags);
// The first n bits of a bitstring. 0, with the term as the process's failure
// value, when it is no bitstring or has fewer than n bits.
int qrts_bs_put_binary(qmb_bits_state* st, process* p, Term bitstring, Uint n);
// A whole bitstring. 0, with the term as the failure value, when it is no
// bitstring or (unit above 1) its size is no multiple of unit.
int qrts_bs_put_binary_all(qmb_bits_state* st, process* p, Term bitstring, Uint unit);
// A number as a 16-, 32- or 64-bit IEEE float. THE_NON_VALUE after storing;
// otherwise the offending term (the size as a small, or the value) with the
// failure value invalid (size), type (no number) or no_float (a bignum that
// no double holds).
Term qrts_bs_put_float(qmb_bits_state* st, process* p, Term value, Uint size, Uint flags);
// count bytes of module string data.
void qrts_bs_put_string(qmb_bits_state* st, const byte* bytes, Uint count);

// ---------------------------------------------------------------------------
// Appending. Failures store a reason in the process and an atom in its
// failure value: badarg and type (no bitstring), badarg and unit (the size is
// no multiple of the unit), system_limit and size (the new size overflows a
// word, or is more than any Binary can hold).

// A new empty appendable bitstring whose writable Binary has size bytes
// (QRTS_BS_WRITABLE_DEFAULT_SIZE when the term is no non-negative small, or
// when that many bytes cannot be had).
Term qrts_bs_init_writable(process* p, Term size);
// Appends room for bits bits to the bitstring in x_regs[live] and returns the
// appendable view to write into, with the construction state (before x_regs)
// set to its data and to the old size as offset. extra words are left free at
// the heap top. May collect garbage with x_regs[0..live] as roots; returns
// THE_NON_VALUE on failure or when the process is exiting after it.
Term qrts_bs_append_checked(process* p, Term* x_regs, Uint live, Uint bits, Uint extra, Uint unit);
// For a view that the calling code knows is its own appendable view: grows its
// Binary in place while it is writable (the same view is returned, its end
// moved), else copies into a new writable Binary. Never collects; the state is
// set as for the append.
Term qrts_bs_private_append_checked(qmb_bits_state* st, process* p, Term view, Uint bits);
