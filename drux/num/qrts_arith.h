// Arithmetic on mixed number kinds: small integers, bignums and floats.
//
// These are the entry points that the operator built-in functions and
// generated code call once the small-integer fast path no longer applies.
// They classify the operands, convert where kinds mix, call the bignum
// routines with a destination of the worst-case size and check float results.
//
// Result placement: a result that needs heap words is taken with
// qrts_heap_alloc and QRTS_ARITH_HEAP_SLACK spare words, so it always lands
// in the process's newest heap fragment and never moves the heap top that
// generated code keeps in a register. The words beyond the result are given
// back to the fragment at once: nothing but the result stays behind.
//
// Failure: THE_NON_VALUE with the reason stored in the process's fail_reason:
//   badarith      an operand of the wrong kind, a float result that is not
//                 finite (x / 0 included), a bignum too large for a double in
//                 a float operation;
//   system_limit  an integer result of more than BIG_MAX_DIGITS digits.
// A zero divisor of div and rem is the caller's to report (as badarith).
//
// Everything here runs on the thread that runs the process and locks nothing.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

// Spare words of a heap fragment made for an arithmetic result, so that a run
// of operations in generated code shares one fragment.
#define QRTS_ARITH_HEAP_SLACK 512

// ---------------------------------------------------------------------------
// Entry points for generated code and the operator built-in functions

// x + y, x - y, x * y, x / y (always a float), -x.
Term qrts_mixed_plus(process* p, Term x, Term y);
Term qrts_mixed_minus(process* p, Term x, Term y);
Term qrts_mixed_times(process* p, Term x, Term y);
Term qrts_mixed_div(process* p, Term x, Term y);
Term qrts_unary_minus(process* p, Term x);

// Integer division truncating towards zero, and its remainder (the sign of
// x). Integers only; y is not zero.
Term qrts_int_div(process* p, Term x, Term y);
Term qrts_int_rem(process* p, Term x, Term y);
// Both at once: 1 with *quotient and *remainder set, or 0 with the failure
// reason stored. y is not zero.
int qrts_int_div_rem(process* p, Term x, Term y, Term* quotient, Term* remainder);

// Bitwise operations on integers (negative ones as two's complement).
Term qrts_band(process* p, Term x, Term y);
Term qrts_bor(process* p, Term x, Term y);
Term qrts_bxor(process* p, Term x, Term y);
// x * 2^y and x / 2^y rounded towards minus infinity.
Term qrts_bsl(process* p, Term x, Term y);
Term qrts_bsr(process* p, Term x, Term y);
// -x - 1 for a bignum x; anything else is badarith (generated code handles
// small integers itself).
Term qrts_bnot(process* p, Term x);

// a * b + c. With three integers it is computed in one step and *product is
// not written. Otherwise *product receives a * b (THE_NON_VALUE when that
// failed, the reason stored) and the result is *product + c.
Term qrts_mul_add(process* p, Term a, Term b, Term c, Term* product);

// +0.0, for hashing a zero float of either sign as positive zero.
double qrts_get_positive_zero_float(void);

// The shifts: x shifted left by y bits, or right when right is set.
Term qrts_int_shift(process* p, Term x, Term y, bool right);

// ---------------------------------------------------------------------------
// Built-in functions of the operators (module quimbo; guard BIFs)

Term splus_1(process* p, Term* args, QrtsCodePtr I = nullptr);   // '+'/1
Term splus_2(process* p, Term* args, QrtsCodePtr I = nullptr);   // '+'/2
Term sminus_1(process* p, Term* args, QrtsCodePtr I = nullptr);  // '-'/1
Term sminus_2(process* p, Term* args, QrtsCodePtr I = nullptr);  // '-'/2
Term stimes_2(process* p, Term* args, QrtsCodePtr I = nullptr);  // '*'/2
Term div_2(process* p, Term* args, QrtsCodePtr I = nullptr);     // '/'/2
Term intdiv_2(process* p, Term* args, QrtsCodePtr I = nullptr);  // 'div'/2
Term rem_2(process* p, Term* args, QrtsCodePtr I = nullptr);     // 'rem'/2
Term band_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term bor_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term bxor_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term bsl_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term bsr_2(process* p, Term* args, QrtsCodePtr I = nullptr);
Term bnot_1(process* p, Term* args, QrtsCodePtr I = nullptr);
