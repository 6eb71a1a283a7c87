// Runtime routines of the bit syntax in generated code: what the matching
// and construction emitters (drux/jit/arm/drux_asm_bs_*.cpp) call by address
// besides the term layer's bit-syntax functions (drux/bits/).
//
// Every routine runs on the scheduler thread that runs the process and
// touches only that process and the scheduler's construction state.
#pragma once

#include "drux/bits/qrts_bs_construct.h"
#include "drux/proc/qrts_process.h"

// An integer segment of size bits taken from the match context ctx (a
// tagged term), with flags as in qrts_bs_get_integer_2. Sizes of 60 bits and
// more may need heap words: when they are not free the process collects
// garbage with reg[0 .. live) and the context (kept in reg[live]) as roots.
// Returns the integer, 0 when fewer than size bits remain (no collection
// then), or 1 when the process is exiting after the collection.
Term drux_jit_bs_get_integer(process* p, Term* reg, Term ctx, Uint flags, Uint size, Uint live);

// Compares n bits of a literal at bit offset a_off of a with the data at bit
// offset b_off of b: 0 when equal.
int match_string_compare(const byte* a, Uint a_off, const byte* b, Uint b_off, Uint n);

// Allocates a bitstring of bits bits and points the construction state at
// its data with offset 0: a HeapBits at the heap top up to 512 bits, else an
// off-heap Binary whose bytes are allocated in whole words (so that a 4-byte
// store at any 32-bit position inside stays in the allocation). Collects
// garbage first, with reg[0 .. live) as roots, when the heap lacks
// alloc + the bitstring's words, or when the off-heap data would pass the
// binary virtual-heap limit. Returns the term; the caller tests the process
// for EXITING afterwards.
Term drux_jit_bs_init_bits(process* p, Term* reg, qmb_bits_state* state, Uint bits, Uint alloc, Uint live);

// Copies the whole bitstring bin at the state's offset and advances it,
// charging one reduction per 1024 bytes. The caller has proved that bin is a
// bitstring whose size suits the segment's unit.
void drux_jit_bs_put_binary_all(qmb_bits_state* state, process* p, Term bin);

// The error-information word that generated code builds at load time for
// each way a construction segment can fail: the segment number from bit 10,
// its type (bits 7-9), the kind of failure (4-6), which value to report
// (2-3) and the reason (0-1).
enum DruxBsErrorField : Uint {
    DRUX_BS_ERR_SEG_SHIFT = 10,
    DRUX_BS_ERR_TYPE_SHIFT = 7,
    DRUX_BS_ERR_KIND_SHIFT = 4,
    DRUX_BS_ERR_VALUE_SHIFT = 2,
};
// Types: binary (also string and the appends), float, integer, utf8,
// utf16, utf32; any other index reports none.
enum DruxBsErrorType : Uint {
    DRUX_BS_TYPE_BINARY,
    DRUX_BS_TYPE_FLOAT,
    DRUX_BS_TYPE_INTEGER,
    DRUX_BS_TYPE_UTF8,
    DRUX_BS_TYPE_UTF16,
    DRUX_BS_TYPE_UTF32,
};
// Kinds: the atom the failing routine left in fvalue, type, size, unit,
// short (type when the value is no bitstring); 5-7 report none.
enum DruxBsErrorKind : Uint {
    DRUX_BS_KIND_FVALUE,
    DRUX_BS_KIND_TYPE,
    DRUX_BS_KIND_SIZE,
    DRUX_BS_KIND_UNIT,
    DRUX_BS_KIND_SHORT,
};
// Values: the fourth argument of the error routine (CARG1 where the
// segment failed), the third (CARG3), the process's fvalue, undefined.
enum DruxBsErrorValue : Uint {
    DRUX_BS_VALUE_FOURTH,
    DRUX_BS_VALUE_THIRD,
    DRUX_BS_VALUE_FVALUE,
    DRUX_BS_VALUE_UNDEFINED,
};
// Reasons: badarg, system_limit, system_limit when the value is a
// non-negative integer else badarg (3 is badarg too).
enum DruxBsErrorReason : Uint {
    DRUX_BS_REASON_BADARG,
    DRUX_BS_REASON_SYSTEM_LIMIT,
    DRUX_BS_REASON_BY_VALUE,
};
constexpr Uint drux_bs_error_low(DruxBsErrorKind kind, DruxBsErrorValue value, DruxBsErrorReason reason)
{
    return kind << DRUX_BS_ERR_KIND_SHIFT | value << DRUX_BS_ERR_VALUE_SHIFT | reason;
}

// The error of a failed construction segment from its error-information
// word: sets fail_reason to badarg or system_limit with the cause flag and fvalue
// to #{cause => {Seg, Type, Kind, Value}, function => format_bs_fail,
// module => qmb_qrts_errors}. third and fourth are the candidate values.
// Returns the map's address.
Term* drux_jit_bs_construct_fail_info(process* p, Uint word, Term third, Term fourth);

// The reason of a bad segment size: system_limit for a non-negative integer
// (a small or a positive bignum), else badarg.
void drux_jit_bs_field_size_argument_error(process* p, Term size);
