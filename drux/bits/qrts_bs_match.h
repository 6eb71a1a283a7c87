// Bit-syntax matching: the runtime side of taking segments off the front of
// a bitstring.
//
// A match context is a SubBits with base flags 1 (drux/qmb_term.h): its start
// word is the current position, its end the end of the matched bits, its
// original the bitstring the match was started on (a HeapBits, or a SubBits
// over a BinRef), which keeps the data alive. Taking a segment advances the
// start and changes nothing else. A segment that does not match is no error:
// the function returns THE_NON_VALUE and leaves the context where it was, so
// the caller can try its next clause.
//
// Results that need heap words are written at the process's heap top, which
// the caller has made large enough: ceil(n / 64) + 1 words for an integer of
// n bits, qrts_sub_bitstring_words(n) for a sub-bitstring, 2 for a float.
// Segment flags are those of construction (drux/bits/qrts_bs_construct.h).
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// A new match context over a HeapBits or SubBits, 5 words at the heap top.
// A view of a writable Binary pins the Binary first, so the data cannot
// move while the context holds its address. Generated code tags the result.
SubBits* qrts_bs_start_match_3(process* p, Term bitstring);

// An integer of n bits: a small, or a bignum at the heap top. THE_NON_VALUE
// when fewer bits remain, or when the value would pass the bignum limit.
Term qrts_bs_get_integer_2(process* p, Uint n, Uint flags, SubBits* ctx);
// A sub-bitstring of the next n bits (a HeapBits copy of at most 512 bits,
// else a SubBits sharing the data); THE_NON_VALUE when fewer remain.
Term qrts_bs_get_binary_2(process* p, Uint n, SubBits* ctx);
// All remaining bits (the caller checks their unit).
Term qrts_bs_get_binary_all_2(process* p, SubBits* ctx);
// A float of 16, 32 or 64 bits; 0 bits give 0.0 without consuming anything.
// THE_NON_VALUE for any other size, too few bits, or a value that is not
// finite.
Term qrts_bs_get_float_2(process* p, Uint n, Uint flags, SubBits* ctx);
// The next 32 bits, big-endian, without advancing; the caller has checked
// that they are there.
Uint32 qrts_bs_get_unaligned_uint32(SubBits* ctx);
// A UTF-8 or UTF-16 encoded code point as a small, or THE_NON_VALUE for an
// invalid, overlong, surrogate or truncated encoding.
Term qrts_bs_get_utf8(SubBits* ctx);
Term qrts_bs_get_utf16(SubBits* ctx, Uint flags);
