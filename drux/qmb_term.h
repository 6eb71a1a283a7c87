// The term word: how every value of the language is laid out.
//
// A Term is one 64-bit word. Bits 0-1 are the primary tag:
//   0 header of a boxed object (never a term by itself)
//   1 list: address of a ConsCell + 1
//   2 boxed: address of the object's header word + 2
//   3 immediate: bits 0-3 give its first-level kind
//     0x3 local pid, 0x7 local port, 0xF small integer (value in bits 4-63),
//     0xB second-level immediate: bits 0-5 give its kind
//       0x0B atom (index in bits 6-63), 0x1B catch marker, 0x3B NIL;
//       0x2B is unused and never valid.
// Every object is 8-byte aligned; the word 0 is THE_NON_VALUE, which is never
// a term and means "no value" wherever a term is returned.
//
// A boxed object starts with a header word: bits 0-5 the subtag (its kind in
// bits 2-5), bits 6-63 the arity, which for most kinds counts the words that
// follow the header.
//
// The JIT relies on every bit pattern here: they must never change.
#pragma once

#include <cstring>

#include "drux/qrts_base.h"

typedef Uint Term;

// ---------------------------------------------------------------------------
// Primary tags

#define TAG_PRIMARY_SIZE 2
#define TAG_PRIMARY_MASK 0x3
#define TAG_PRIMARY_HEADER 0x0
#define TAG_PRIMARY_LIST 0x1
#define TAG_PRIMARY_BOXED 0x2
#define TAG_PRIMARY_IMMED1 0x3

#define TAG_PTR_MASK (~(Uint)TAG_PRIMARY_MASK)

#define THE_NON_VALUE ((Term)0)

// First-level immediates (bits 0-3)
#define TAG_IMMED1_SIZE 4
#define TAG_IMMED1_MASK 0xF
#define TAG_IMMED1_PID 0x3
#define TAG_IMMED1_PORT 0x7
#define TAG_IMMED1_IMMED2 0xB
#define TAG_IMMED1_SMALL 0xF

// Second-level immediates (bits 0-5)
#define TAG_IMMED2_SIZE 6
#define TAG_IMMED2_MASK 0x3F
#define TAG_IMMED2_ATOM 0x0B
#define TAG_IMMED2_CATCH 0x1B
#define TAG_IMMED2_NIL 0x3B

#define NIL ((Term)TAG_IMMED2_NIL)

QRTS_FORCE_INLINE Uint primary_tag(Term t) { return t & TAG_PRIMARY_MASK; }
QRTS_FORCE_INLINE bool is_value(Term t) { return t != THE_NON_VALUE; }
QRTS_FORCE_INLINE bool is_non_value(Term t) { return t == THE_NON_VALUE; }
QRTS_FORCE_INLINE bool is_header(Term t) { return primary_tag(t) == TAG_PRIMARY_HEADER; }
QRTS_FORCE_INLINE bool is_list(Term t) { return primary_tag(t) == TAG_PRIMARY_LIST; }
QRTS_FORCE_INLINE bool is_not_list(Term t) { return !is_list(t); }
QRTS_FORCE_INLINE bool is_boxed(Term t) { return primary_tag(t) == TAG_PRIMARY_BOXED; }
QRTS_FORCE_INLINE bool is_immed(Term t) { return primary_tag(t) == TAG_PRIMARY_IMMED1; }
QRTS_FORCE_INLINE bool is_nil(Term t) { return t == NIL; }
QRTS_FORCE_INLINE bool is_not_nil(Term t) { return t != NIL; }

// ---------------------------------------------------------------------------
// Small integers: a signed 60-bit value in bits 4-63 (word = value * 16 + 15).

#define SMALL_BITS 60
#define MAX_SMALL ((Sint)((Uint(1) << 59) - 1))
#define MIN_SMALL (-(Sint)(Uint(1) << 59))

QRTS_FORCE_INLINE bool is_small(Term t) { return (t & TAG_IMMED1_MASK) == TAG_IMMED1_SMALL; }
QRTS_FORCE_INLINE bool is_not_small(Term t) { return !is_small(t); }
QRTS_FORCE_INLINE bool is_both_small(Term a, Term b) { return ((a & b) & TAG_IMMED1_MASK) == TAG_IMMED1_SMALL; }
QRTS_FORCE_INLINE bool is_small_value(Sint v) { return v >= MIN_SMALL && v <= MAX_SMALL; }
QRTS_FORCE_INLINE Term make_small(Sint v) { return ((Uint)v << TAG_IMMED1_SIZE) | TAG_IMMED1_SMALL; }
QRTS_FORCE_INLINE Sint signed_val(Term t) { return (Sint)t >> TAG_IMMED1_SIZE; }
QRTS_FORCE_INLINE Uint unsigned_val(Term t) { return t >> TAG_IMMED1_SIZE; }

// ---------------------------------------------------------------------------
// Local pids and ports: bits 4-63 hold the identifier data as the process and
// port tables encode it.

QRTS_FORCE_INLINE bool is_internal_pid(Term t) { return (t & TAG_IMMED1_MASK) == TAG_IMMED1_PID; }
QRTS_FORCE_INLINE bool is_internal_port(Term t) { return (t & TAG_IMMED1_MASK) == TAG_IMMED1_PORT; }
QRTS_FORCE_INLINE Term make_internal_pid_data(Uint data) { return (data << TAG_IMMED1_SIZE) | TAG_IMMED1_PID; }
QRTS_FORCE_INLINE Term make_internal_port_data(Uint data) { return (data << TAG_IMMED1_SIZE) | TAG_IMMED1_PORT; }
QRTS_FORCE_INLINE Uint internal_pid_data(Term t) { return t >> TAG_IMMED1_SIZE; }
QRTS_FORCE_INLINE Uint internal_port_data(Term t) { return t >> TAG_IMMED1_SIZE; }

// ---------------------------------------------------------------------------
// Atoms and catch markers

QRTS_FORCE_INLINE bool is_atom(Term t) { return (t & TAG_IMMED2_MASK) == TAG_IMMED2_ATOM; }
QRTS_FORCE_INLINE bool is_not_atom(Term t) { return !is_atom(t); }
QRTS_FORCE_INLINE Term make_atom(Uint index) { return (index << TAG_IMMED2_SIZE) | TAG_IMMED2_ATOM; }
QRTS_FORCE_INLINE Uint atom_val(Term t) { return t >> TAG_IMMED2_SIZE; }

QRTS_FORCE_INLINE bool is_catch(Term t) { return (t & TAG_IMMED2_MASK) == TAG_IMMED2_CATCH; }
QRTS_FORCE_INLINE Term make_catch(Uint index) { return (index << TAG_IMMED2_SIZE) | TAG_IMMED2_CATCH; }
QRTS_FORCE_INLINE Uint catch_val(Term t) { return t >> TAG_IMMED2_SIZE; }

// ---------------------------------------------------------------------------
// Lists: a ConsCell of two words, head then tail. A cons cell never contains
// a header word.

struct ConsCell {
    Term head;
    Term tail;
};

QRTS_FORCE_INLINE Term make_list(const void* cell) { return (Uint)cell + TAG_PRIMARY_LIST; }
QRTS_FORCE_INLINE Term* list_val(Term t) { return (Term*)(t - TAG_PRIMARY_LIST); }
QRTS_FORCE_INLINE Term& CAR(Term* cell) { return cell[0]; }
QRTS_FORCE_INLINE Term& CDR(Term* cell) { return cell[1]; }
// Writes a cell at hp and returns the list term for it.
QRTS_FORCE_INLINE Term CONS(Term* hp, Term head, Term tail)
{
    hp[0] = head;
    hp[1] = tail;
    return make_list(hp);
}

// ---------------------------------------------------------------------------
// Boxed objects and header words

QRTS_FORCE_INLINE Term make_boxed(const Term* header) { return (Uint)header + TAG_PRIMARY_BOXED; }
QRTS_FORCE_INLINE Term* boxed_val(Term t) { return (Term*)(t - TAG_PRIMARY_BOXED); }
// The address of a list or boxed term, whichever it is.
QRTS_FORCE_INLINE Term* ptr_val(Term t) { return (Term*)(t & TAG_PTR_MASK); }

#define _TAG_HEADER_MASK 0x3F
#define _HEADER_SUBTAG_MASK 0x3C
#define _HEADER_ARITY_OFFS 6

// Subtags of the header word
#define ARITYVAL_SUBTAG 0x00
#define POS_BIG_SUBTAG 0x08
#define NEG_BIG_SUBTAG 0x0C
#define REF_SUBTAG 0x10
#define FUN_SUBTAG 0x14
#define FLOAT_SUBTAG 0x18
#define HEAP_BITS_SUBTAG 0x20
#define SUB_BITS_SUBTAG 0x24
#define BIN_REF_SUBTAG 0x28
#define MAP_SUBTAG 0x2C
#define EXTERNAL_PID_SUBTAG 0x30
#define EXTERNAL_PORT_SUBTAG 0x34
#define EXTERNAL_REF_SUBTAG 0x38

#define _BIG_TAG_MASK 0x3B
#define _BIG_SIGN_BIT 0x4
#define _BITSTRING_TAG_MASK 0x3B
#define _EXTERNAL_TAG_MASK 0x33

QRTS_FORCE_INLINE Uint header_subtag(Term h) { return h & _TAG_HEADER_MASK; }
QRTS_FORCE_INLINE Uint header_kind(Term h) { return h & _HEADER_SUBTAG_MASK; }
QRTS_FORCE_INLINE Uint header_arity_bits(Term h) { return h >> _HEADER_ARITY_OFFS; }
QRTS_FORCE_INLINE Term make_header(Uint arity, Uint subtag) { return (arity << _HEADER_ARITY_OFFS) | subtag; }
// The header of a boxed term.
QRTS_FORCE_INLINE Term boxed_header(Term t) { return *boxed_val(t); }
QRTS_FORCE_INLINE Uint boxed_subtag(Term t) { return header_subtag(boxed_header(t)); }

QRTS_FORCE_INLINE bool is_boxed_with(Term t, Uint subtag) { return is_boxed(t) && boxed_subtag(t) == subtag; }

// Tuples: header n << 6, then the n elements.
QRTS_FORCE_INLINE Term make_arityval(Uint n) { return make_header(n, ARITYVAL_SUBTAG); }
QRTS_FORCE_INLINE bool is_arity_value(Term h) { return header_subtag(h) == ARITYVAL_SUBTAG; }
QRTS_FORCE_INLINE Uint arityval(Term h) { return header_arity_bits(h); }
QRTS_FORCE_INLINE bool is_tuple(Term t) { return is_boxed_with(t, ARITYVAL_SUBTAG); }
QRTS_FORCE_INLINE Term* tuple_val(Term t) { return boxed_val(t); }
QRTS_FORCE_INLINE bool is_tuple_arity(Term t, Uint n) { return is_boxed(t) && boxed_header(t) == make_arityval(n); }

// Floats: header 0x58, then the IEEE 754 double in one word.
#define HEADER_FLONUM make_header(1, FLOAT_SUBTAG)
#define FLOAT_SIZE_OBJECT 2
QRTS_FORCE_INLINE bool is_float(Term t) { return is_boxed_with(t, FLOAT_SUBTAG); }
QRTS_FORCE_INLINE double float_val(Term t)
{
    double d;
    memcpy(&d, boxed_val(t) + 1, sizeof d);
    return d;
}
// Writes a float object at hp and returns its term.
QRTS_FORCE_INLINE Term make_float(Term* hp, double d)
{
    hp[0] = HEADER_FLONUM;
    memcpy(hp + 1, &d, sizeof d);
    return make_boxed(hp);
}

// Bignums: 0x08 | d << 6 (0x0C when negative), then d 64-bit digits, least
// significant first.
QRTS_FORCE_INLINE bool is_big_header(Term h) { return (h & _BIG_TAG_MASK) == POS_BIG_SUBTAG; }
QRTS_FORCE_INLINE bool is_big(Term t) { return is_boxed(t) && is_big_header(boxed_header(t)); }
QRTS_FORCE_INLINE bool big_header_is_negative(Term h) { return (h & _BIG_SIGN_BIT) != 0; }
QRTS_FORCE_INLINE Term make_pos_bignum_header(Uint digits) { return make_header(digits, POS_BIG_SUBTAG); }
QRTS_FORCE_INLINE Term make_neg_bignum_header(Uint digits) { return make_header(digits, NEG_BIG_SUBTAG); }
QRTS_FORCE_INLINE bool is_integer(Term t) { return is_small(t) || is_big(t); }
QRTS_FORCE_INLINE bool is_number(Term t) { return is_integer(t) || is_float(t); }

// Bitstrings: HeapBits and SubBits (a BinRef is never a term by itself: it is
// only reached through a SubBits).
QRTS_FORCE_INLINE bool is_bitstring_header(Term h) { return (h & _BITSTRING_TAG_MASK) == HEAP_BITS_SUBTAG; }
QRTS_FORCE_INLINE bool is_bitstring(Term t) { return is_boxed(t) && is_bitstring_header(boxed_header(t)); }

// Externals: pids, ports and references of other nodes.
QRTS_FORCE_INLINE bool is_external_header(Term h) { return (h & _EXTERNAL_TAG_MASK) == EXTERNAL_PID_SUBTAG; }
QRTS_FORCE_INLINE bool is_external(Term t) { return is_boxed(t) && is_external_header(boxed_header(t)); }
QRTS_FORCE_INLINE bool is_external_pid(Term t) { return is_boxed_with(t, EXTERNAL_PID_SUBTAG); }
QRTS_FORCE_INLINE bool is_external_port(Term t) { return is_boxed_with(t, EXTERNAL_PORT_SUBTAG); }
QRTS_FORCE_INLINE bool is_external_ref(Term t) { return is_boxed_with(t, EXTERNAL_REF_SUBTAG); }
QRTS_FORCE_INLINE bool is_pid(Term t) { return is_internal_pid(t) || is_external_pid(t); }
QRTS_FORCE_INLINE bool is_port(Term t) { return is_internal_port(t) || is_external_port(t); }

// Internal references, funs and maps (details with their own modules).
QRTS_FORCE_INLINE bool is_internal_ref(Term t) { return is_boxed_with(t, REF_SUBTAG); }
QRTS_FORCE_INLINE bool is_ref(Term t) { return is_internal_ref(t) || is_external_ref(t); }
QRTS_FORCE_INLINE bool is_any_fun(Term t) { return is_boxed_with(t, FUN_SUBTAG); }
QRTS_FORCE_INLINE bool is_map_header(Term h) { return header_subtag(h) == MAP_SUBTAG; }
QRTS_FORCE_INLINE bool is_map(Term t) { return is_boxed_with(t, MAP_SUBTAG); }

// How many words after a header word are not walked as terms by heap walks:
// bits 8-15 for a map, 1 for a fun, otherwise the arity. (A tuple's arity
// counts elements, which are terms: walks treat tuples separately.)
QRTS_FORCE_INLINE Uint header_arity(Term h)
{
    if (header_subtag(h) == MAP_SUBTAG)
        return (h >> 8) & 0xFF;
    if (header_kind(h) == FUN_SUBTAG)
        return 1;
    return header_arity_bits(h);
}
