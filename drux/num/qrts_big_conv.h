// Integers to and from other representations: machine words, doubles,
// little-endian byte strings and text in bases 2 to 36.
//
// Results are written at a heap address the caller provides, sized as each
// function says. Text digits above 9 are upper-case letters.
#pragma once

#include "base/qrts_base.h"
#include "drux/num/qrts_big.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

struct QrtsHeapFactory;

// ---------------------------------------------------------------------------
// From machine words

#define BIG_UINT_HEAP_SIZE 2

// v as an integer term: a small when it fits, else a one-digit bignum of
// BIG_UINT_HEAP_SIZE words on the process's heap (at the heap top when there
// is room, else in a heap fragment) or reserved in the factory.
Term qrts_make_integer(Uint v, process* p);
Term qrts_make_integer_fact(Uint v, QrtsHeapFactory* factory);

// The rest write a one-digit bignum (BIG_UINT_HEAP_SIZE words) whatever the
// value, so that it serves as an operand for the bignum arithmetic; they are
// not canonical results.

// Header 0x48, then v.
Term uint_to_big(Uint v, Term* hp);
QRTS_FORCE_INLINE Term uword_to_big(UWord v, Term* hp) { return uint_to_big(v, hp); }
// Magnitude abs(v) with the sign of v.
Term small_to_big(Sint v, Term* hp);
// As uint_to_big / small_to_big at *hpp, advancing *hpp past the object.
Term qrts_uint64_to_big(Uint64 v, Term** hpp);
Term qrts_sint64_to_big(Sint64 v, Term** hpp);
// Copies count digits (least significant first, at least one non-zero) to
// *hpp + 1, makes the arity the position of the highest non-zero one plus
// one and advances *hpp past the object; count + 1 words must be free.
Term qrts_uint64_array_to_big(Term** hpp, int negative, Sint count, const Uint64* values);

// ---------------------------------------------------------------------------
// To machine words: 1 on success, 0 on failure. The functions that report a
// failure store its reason in the output word, as the failure code
// (QRTS_FREASON_BADARG or QRTS_FREASON_SYSTEM_LIMIT) that a built-in function
// stores in its process.

// A non-negative small, or a positive bignum of one digit. Negative numbers
// and non-integers store badarg; larger positive bignums system_limit.
int term_to_Uint(Term term, Uint* up);
QRTS_FORCE_INLINE int term_to_UWord(Term term, UWord* up) { return term_to_Uint(term, up); }
QRTS_FORCE_INLINE int term_to_Uint64(Term term, Uint64* up) { return term_to_Uint(term, up); }
// A non-negative small, or any positive bignum taken modulo 2^64;
// anything else stores badarg.
int term_to_Uint_mask(Term term, Uint* up);
// The low 32 bits of a non-negative small; anything else stores badarg.
int term_to_Uint32(Term term, Uint32* up);
// Any small, or a one-digit bignum within -2^63..2^63-1; nothing is stored
// on failure.
int term_to_Sint(Term term, Sint* sp);
QRTS_FORCE_INLINE int term_to_Sint64(Term term, Sint64* sp) { return term_to_Sint(term, sp); }
// The low 32 bits of what term_to_Uint accepts, else 0.
Uint32 big_to_uint32(Term term);
// 1 exactly when term_to_Uint accepts the term with the value 2^32.
int term_equals_2pow32(Term term);

// ---------------------------------------------------------------------------
// Doubles

// Stores the value and returns 0, or returns -1 (storing nothing) when it is
// not finite as a double.
int big_to_double(Term x, double* out);
// The integer part of x, finite with magnitude at least 1, as a bignum at hp
// (always a bignum, possibly one digit below the small range: it is an
// operand for comparisons, not a canonical result).
#define BIG_DOUBLE_HEAP_SIZE 17
Term double_to_big(double x, Term* hp);

// ---------------------------------------------------------------------------
// Text in bases 2 to 36

// An upper bound of the characters of the text, with a sign and a NUL.
Uint big_integer_estimate(Term x, int base);
// The text as a list of character codes (2 words per character at *hpp,
// which is advanced).
Term qrts_big_to_list(Term x, int base, Term** hpp);
// A NUL at buffer[size - 1] and the text right before it; returns its start.
char* qrts_big_to_string(Term x, int base, char* buffer, Uint size);
// The text ending at buffer + size (no NUL); returns its length, so it starts
// at buffer + size - length.
Uint qrts_big_to_binary_bytes(Term x, int base, char* buffer, Uint size);

// Fast parsing of text into small integers: the built-in functions
// qrts_internal:binary_to_integer/2 and qrts_internal:list_to_integer/2 and
// their cores. They never fail: an integer or {Integer, Rest} is the result,
// and the problems are the atoms badarg, big, no_integer and not_a_list. Text
// of more significant digits than any small can need is big, left to the
// general conversion in the library.
Term qrts_internal_binary_to_integer_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term qrts_internal_list_to_integer_2(process* p, Term* args, QrtsCodePtr I = nullptr);

enum QrtsIntParse {
    QRTS_INT_PARSE_OK,
    QRTS_INT_PARSE_BADARG,
    QRTS_INT_PARSE_BIG,
    QRTS_INT_PARSE_NO_INTEGER,
    QRTS_INT_PARSE_NOT_A_LIST,
};

// A whole byte string: optional sign, then digits of the base (2..36) only.
// OK with the value, BADARG or BIG.
QrtsIntParse qrts_bytes_to_small(const byte* text, Uint size, int base, Sint* value);
// The integer at the start of a list of character codes: OK with the value
// and the rest of the list, or NO_INTEGER, NOT_A_LIST, BADARG (base not a
// small from 2 to 36) or BIG.
QrtsIntParse qrts_list_to_small(Term list, Term base, Sint* value, Term* rest);

// ---------------------------------------------------------------------------
// Little-endian magnitude bytes (the external format's big integers)

// Bytes of the magnitude: 8 per digit below the top one, then the top digit's
// significant bytes (at least one).
Uint big_bytes(Term x);
// Writes those bytes, least significant first; returns the end.
byte* big_to_bytes(Term x, byte* buffer);
// count (at least 1) bytes as an integer with the given sign: a small when it
// fits, otherwise a bignum at hp (at most (count + 7) / 8 + 1 words), or NIL
// beyond BIG_MAX_DIGITS digits. Zero top bytes are ignored.
Term bytes_to_big(const byte* bytes, Uint count, int negative, Term* hp);
