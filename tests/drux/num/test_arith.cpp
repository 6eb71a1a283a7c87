// Mixed arithmetic: every operator over every pair of operand kinds, checked
// against a reference model (GMP for integers, the C++ double operations for
// floats), and the heap discipline of the results: exactly the result's words
// stay in the newest heap fragment, nothing on the main heap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_atom_list.h"
#include "tests/support/bignum_gmp.h"
#include "tests/support/term_support.h"

namespace {

// Renders operands and results for failure messages. Floats get an f after the number, which keeps
// the integer 2 and the float 2.0 apart; atoms and all remaining terms become "other".
std::string show(Term t)
{
    if (is_small(t))
        return std::to_string(signed_val(t));
    if (is_big(t))
        return integer_value(t).str();
    if (is_float(t))
        return std::to_string(float_val(t)) + "f";
    if (t == NIL)
        return "[]";
    return "other";
}

// ---------------------------------------------------------------------------
// The reference model

enum Outcome { INT, FLOAT, BADARITH, SYSTEM_LIMIT };

// What the model predicts for one operation. i only counts for INT and f only for FLOAT. A default
// value already means badarith, so every other outcome has to be set on purpose.
struct Expect {
    Outcome outcome = BADARITH;
    Mpz i;
    double f = 0;
};

Expect int_result(mpz_srcptr z)
{
    Expect e;
    // The digit limit is applied to the finished value, so sums, products and shifts share one
    // rule: up to BIG_MAX_DIGITS digits is a valid integer, one more is a system limit.
    e.outcome = mpz_digit_count(z) > BIG_MAX_DIGITS ? SYSTEM_LIMIT : INT;
    mpz_set(e.i.get(), z);
    return e;
}

Expect float_result(double d)
{
    Expect e;
    // Infinity and NaN are never results, they become badarith. Overflow, 1.0 / 0.0 and 0.0 / 0.0
    // therefore need no case of their own in reference().
    e.outcome = std::isfinite(d) ? FLOAT : BADARITH;
    e.f = d;
    return e;
}

Expect fail(Outcome o)
{
    Expect e;
    e.outcome = o;
    return e;
}

// Converts a number to the double that mixed arithmetic should use. It returns false for a term
// that is no number and for a bignum that has no finite double, such as 2^1100 + 1.
bool ref_double(Term t, double* d)
{
    if (is_small(t)) {
        *d = (double)signed_val(t);
        return true;
    }
    if (is_float(t)) {
        *d = float_val(t);
        return true;
    }
    // Bignums by a model of the conversion rule, not by the conversion.
    return is_big(t) && digit_rule_double(integer_value(t), d);
}

enum Op { ADD, SUB, MUL, FDIV, IDIV, REM, BAND, BOR, BXOR, BSL, BSR };

// Predicts the outcome of op on x and y. Operand kinds are checked before values, so a wrong kind
// is badarith even if the other operand is zero or an enormous shift count.
Expect reference(Op op, Term x, Term y)
{
    switch (op) {
    case ADD:
    case SUB:
    case MUL:
    case FDIV: {
        if (!is_number(x) || !is_number(y))
            return fail(BADARITH);
        // Two integers stay exact in +, - and *. Division with / always goes through doubles, so 4
        // / 2 is expected to be 2.0 and not 2.
        if (op != FDIV && is_integer(x) && is_integer(y)) {
            Mpz r;
            (op == ADD ? mpz_add : op == SUB ? mpz_sub : mpz_mul)(r, integer_value(x), integer_value(y));
            return int_result(r);
        }
        double a, b;
        if (!ref_double(x, &a) || !ref_double(y, &b))
            return fail(BADARITH);
        return float_result(op == ADD ? a + b : op == SUB ? a - b : op == MUL ? a * b : a / b);
    }
    default:
        break;
    }
    if (!is_integer(x) || !is_integer(y))
        return fail(BADARITH);
    Mpz a = integer_value(x), b = integer_value(y), r;
    switch (op) {
    case IDIV:
    case REM:
        // A zero divisor is caught first because GMP must not be asked to divide by zero. The
        // division that follows truncates toward zero, and the remainder takes the sign of the
        // dividend.
        if (mpz_sgn(b.get()) == 0)
            return fail(BADARITH);
        (op == IDIV ? mpz_tdiv_q : mpz_tdiv_r)(r, a, b);
        return int_result(r);
    // GMP treats negative numbers in these operations as two's complement with endless sign bits,
    // which is the rule the operators are held to.
    case BAND:
    case BOR:
    case BXOR:
        (op == BAND ? mpz_and : op == BOR ? mpz_ior : mpz_xor)(r, a, b);
        return int_result(r);
    default:
        break;
    }
    // Shifts. A count beyond a small integer empties x or overflows it.
    bool left = (op == BSL) == (mpz_sgn(b.get()) >= 0);
    // A count that does not fit in a long is settled without shifting. To the left only 0
    // survives, as 0. To the right every bit goes, which leaves -1 for a negative value and 0
    // otherwise.
    if (!mpz_fits_slong_p(b)) {
        if (left)
            return mpz_sgn(a.get()) == 0 ? int_result(a) : fail(SYSTEM_LIMIT);
        mpz_set_si(r, mpz_sgn(a.get()) < 0 ? -1 : 0);
        return int_result(r);
    }
    unsigned long n = (unsigned long)std::labs(mpz_get_si(b));
    if (left) {
        // The size of the result is worked out before shifting, so GMP is never asked for an
        // enormous number. For 1 shifted by 4194240 it is (1 + 4194240 + 63) / 64 = 65536 digits,
        // one over the limit; with 4194239 the division gives 65535 and the shift is made.
        if (mpz_sgn(a.get()) != 0 && (mpz_sizeinbase(a, 2) + n + 63) / 64 > BIG_MAX_DIGITS)
            return fail(SYSTEM_LIMIT);
        mpz_mul_2exp(r, a, n);
    } else {
        // Right shifts round down and not toward zero: -5 shifted by 1 gives -3.
        mpz_fdiv_q_2exp(r, a, n);
    }
    return int_result(r);
}

// ---------------------------------------------------------------------------
// Running an operation and checking it

struct BifOp {
    // The tag picks the model's branch, the name goes into the trace and bif is the function under
    // test.
    Op op;
    const char* name;
    QrtsBifFunction bif;
};

const BifOp BINARY_OPS[] = {
    {ADD, "+", splus_2},    {SUB, "-", sminus_2},   {MUL, "*", stimes_2},   {FDIV, "/", div_2},
    {IDIV, "div", intdiv_2}, {REM, "rem", rem_2},   {BAND, "band", band_2}, {BOR, "bor", bor_2},
    {BXOR, "bxor", bxor_2},  {BSL, "bsl", bsl_2},   {BSR, "bsr", bsr_2},
};

// Words the result occupies in new heap words: none for an immediate or for
// an operand handed back as it is.
Uint new_words(Term res, const std::vector<Term>& operands)
{
    if (!is_boxed(res))
        return 0;
    // Operands are recognised by their term word. An operation may return its operand instead of a
    // copy, and then no new words are due.
    for (Term t : operands)
        if (t == res)
            return 0;
    // The arity does not count the header, hence the + 1: a bignum of one digit takes two words.
    return header_arity_bits(boxed_header(res)) + 1;
}

// Compares one result with the prediction and then accounts for the heap. frag_words_before has to
// be read directly before the operation, because the growth since then must be exactly the size of
// the result.
void check_outcome(const Expect& want, Term got, process* p, Uint frag_words_before, const std::vector<Term>& operands)
{
    switch (want.outcome) {
    case BADARITH:
    case SYSTEM_LIMIT:
        ASSERT_EQ(got, THE_NON_VALUE) << "got " << show(got);
        EXPECT_EQ(p->fail_reason, want.outcome == BADARITH ? (Uint)QRTS_FREASON_BADARITH : (Uint)QRTS_FREASON_SYSTEM_LIMIT);
        break;
    case INT: {
        ASSERT_NE(got, THE_NON_VALUE) << "failed with " << std::hex << p->fail_reason;
        // An integer has to be in its one proper form. A bignum holding a value from the small
        // range would pass the comparison with the model but is rejected here.
        ASSERT_TRUE(is_canonical_integer(got)) << show(got);
        Mpz v = integer_value(got);
        EXPECT_EQ(mpz_cmp(v, want.i), 0) << "got " << v.str() << " want " << want.i.str();
        break;
    }
    case FLOAT: {
        ASSERT_TRUE(is_float(got)) << show(got);
        double d = float_val(got);
        // The bytes are compared, not the values, so -0.0 in place of 0.0 counts as an error.
        EXPECT_EQ(std::memcmp(&d, &want.f, sizeof d), 0) << "got " << d << " want " << want.f;
        break;
    }
    }
    // Only the result stays: a failure or a small result leaves nothing.
    Term res = got == THE_NON_VALUE ? NIL : got;
    // This also covers operations that need scratch space: whatever they took beyond the result
    // has to be given back before they return.
    EXPECT_EQ(p->heap_frag_words - frag_words_before, new_words(res, operands));
    if (p->heap_frags) {
        EXPECT_LE(p->heap_frags->used_size, p->heap_frags->alloc_size);
    }
}

// The terms live in the arena and not on the process under test, so they do not disturb its
// fragment count. They are valid only as long as this object is.
struct Operands {
    TermArena arena;
    std::vector<Term> terms;

    void integer(const char* text) { terms.push_back(mpz_to_integer(arena, Mpz(text))); }
    // Adds 2^e + add, or its negative. The sign is applied last, so pow2(59, 1, true) is -(2^59 +
    // 1).
    void pow2(unsigned long e, long add = 0, bool negative = false)
    {
        Mpz z;
        mpz_ui_pow_ui(z, 2, e);
        // GMP's _ui functions take unsigned values, so a negative add is turned into a
        // subtraction.
        if (add >= 0)
            mpz_add_ui(z, z, (unsigned long)add);
        else
            mpz_sub_ui(z, z, (unsigned long)-add);
        if (negative)
            mpz_neg(z, z);
        terms.push_back(mpz_to_integer(arena, z));
    }
    void flt(double d) { terms.push_back(make_float(arena.alloc(FLOAT_SIZE_OBJECT), d)); }
};

// Operands of every kind, chosen at the edges of the small range, of one and
// of two digits, and of floats that overflow when combined.
void fill_operands(Operands& o)
{
    // The two 18-digit values are the largest and the smallest small integer, 2^59 - 1 and -2^59.
    // One step past either has to produce a bignum.
    for (const char* s : {"0", "1", "-1", "2", "7", "-7", "3", "64", "-65", "576460752303423487",
                          "-576460752303423488", "123456789012345"})
        o.integer(s);
    o.pow2(59);                   // MAX_SMALL + 1
    o.pow2(59, 1, true);          // MIN_SMALL - 1
    o.pow2(64);                   // two digits
    o.pow2(64, -1);               // the largest one-digit magnitude
    o.pow2(64, 0, true);
    o.pow2(200, 12345);
    o.pow2(130, -3, true);
    o.integer("98765432109876543210987654321098765432109876543210");
    o.pow2(1100, 1);  // beyond the range of doubles
    // Each float is fine by itself, but 1.0e300 * 1.0e300 and 1.0e300 / 0.5e-300 exceed the range
    // of doubles. Both zeros are there because their signs show up in the results.
    for (double d : {2.5, -0.0, 0.0, -3.0, 1.0e300, 0.5e-300})
        o.flt(d);
    // An atom and the empty list stand for everything that is not a number, and must give badarith
    // on either side.
    o.terms.push_back(am_badarith);
    o.terms.push_back(NIL);
}

TEST(MixedArith, EveryOperatorOverEveryPairOfKinds)
{
    Operands o;
    fill_operands(o);
    TestProcess tp;  // no heap: results can only go to fragments
    int checked = 0;
    for (const BifOp& op : BINARY_OPS) {
        for (Term x : o.terms) {
            for (Term y : o.terms) {
                SCOPED_TRACE(testing::Message() << show(x) << " " << op.name << " " << show(y));
                Expect want = reference(op.op, x, y);
                Term args[2] = {x, y};
                // The same process serves all the operations and its fragments pile up, so the
                // count is taken anew each time.
                Uint before = tp.p.heap_frag_words;
                // Reset so that a reason left by an earlier pair cannot pass for this one's.
                tp.p.fail_reason = 0;
                Term got = op.bif(&tp.p, args, nullptr);
                check_outcome(want, got, &tp.p, before, {x, y});
                checked++;
            }
        }
    }
    // Guards against an operand list or operator table that has shrunk unnoticed. 29 operands in
    // all ordered pairs over 11 operators make 9251 checks.
    EXPECT_GT(checked, 5000);
}

TEST(MixedArith, UnaryOperatorsOverEveryKind)
{
    Operands o;
    fill_operands(o);
    // NaN and infinity are stored directly as terms here, since arithmetic never yields them. They
    // show the difference between negation, which refuses them, and unary plus, which returns its
    // operand.
    o.flt(std::nan(""));
    o.flt(INFINITY);
    TestProcess tp;
    for (Term x : o.terms) {
        SCOPED_TRACE(show(x));
        Term args[1] = {x};

        Expect neg = fail(BADARITH), plus = fail(BADARITH), bnot = fail(BADARITH);
        if (is_integer(x)) {
            Mpz r;
            mpz_neg(r, integer_value(x));
            neg = int_result(r);
            mpz_com(r, integer_value(x));
            // The complement of x is -x - 1 for integers of any size. Floats keep the badarith set
            // above, as the bitwise operators do not take them.
            bnot = int_result(r);
            plus = int_result(integer_value(x));
        } else if (is_float(x)) {
            // Negation flips the sign bit; a stored value that is not finite
            // is refused.
            neg = float_result(-float_val(x));
            // Set directly and not through float_result, which would turn NaN or infinity into
            // badarith. Unary plus hands such a float back.
            plus.outcome = FLOAT;
            plus.f = float_val(x);
        }
        // Saved in a statement of its own: C++ does not fix the order in which arguments are
        // evaluated, so reading the count inside the call could happen after the operation.
        Uint before = tp.p.heap_frag_words;
        check_outcome(neg, sminus_1(&tp.p, args), &tp.p, before, {x});
        before = tp.p.heap_frag_words;
        check_outcome(bnot, bnot_1(&tp.p, args), &tp.p, before, {x});
        before = tp.p.heap_frag_words;
        Term got = splus_1(&tp.p, args);
        check_outcome(plus, got, &tp.p, before, {x});
        if (is_number(x)) {
            // check_outcome compares the value only, so the identity of the term needs this extra
            // check.
            EXPECT_EQ(got, x);  // unchanged, not copied
        }
    }
}

// ---------------------------------------------------------------------------

struct Fixture {
    TestProcess tp{1000};  // with a heap: results must still go to fragments
    // Operands come from the arena, so any growth of the process's fragments is due to the
    // operations alone.
    TermArena arena;
    process* p = &tp.p;

    Term integer(const char* text) { return mpz_to_integer(arena, Mpz(text)); }
    Term pow2(unsigned long e, bool negative = false)
    {
        Mpz z;
        mpz_ui_pow_ui(z, 2, e);
        if (negative)
            mpz_neg(z, z);
        return mpz_to_integer(arena, z);
    }
    Term flt(double d) { return make_float(arena.alloc(FLOAT_SIZE_OBJECT), d); }
};

TEST(MixedArith, SmallOverflowsIntoBigAndBack)
{
    Fixture f;
    Term* htop = f.p->htop;
    Term big = qrts_mixed_plus(f.p, make_small(MAX_SMALL), make_small(1));
    ASSERT_TRUE(is_big(big));
    EXPECT_EQ(boxed_header(big), make_pos_bignum_header(1));
    // 2^59 - 1 plus 1 is 2^59, a single digit with one bit set.
    EXPECT_EQ(big_digits(big)[0], Uint(1) << 59);
    // The way back matters as much: once the value fits again, the result must be a small and not
    // a one-digit bignum.
    EXPECT_EQ(qrts_mixed_minus(f.p, big, make_small(1)), make_small(MAX_SMALL));

    Term low = qrts_mixed_minus(f.p, make_small(MIN_SMALL), make_small(1));
    ASSERT_TRUE(is_big(low));
    EXPECT_EQ(qrts_mixed_plus(f.p, low, make_small(1)), make_small(MIN_SMALL));

    // The small range has one more negative value than positive ones, so negating -2^59 gives
    // 2^59, which needs a bignum.
    Term neg = qrts_unary_minus(f.p, make_small(MIN_SMALL));
    ASSERT_TRUE(is_big(neg));
    EXPECT_EQ(qrts_unary_minus(f.p, neg), make_small(MIN_SMALL));

    // Two-digit products of smalls, and back by division.
    Term sq = qrts_mixed_times(f.p, make_small(MAX_SMALL), make_small(MAX_SMALL));
    ASSERT_TRUE(is_big(sq));
    // (2^59 - 1) squared is just below 2^118, too large for one 64-bit digit and well within two.
    EXPECT_EQ(big_arity(sq), 2u);
    EXPECT_EQ(qrts_int_div(f.p, sq, make_small(MAX_SMALL)), make_small(MAX_SMALL));

    // MIN_SMALL div -1 leaves the small range; its remainder is 0.
    Term args[2] = {make_small(MIN_SMALL), make_small(-1)};
    Term q = intdiv_2(f.p, args);
    ASSERT_TRUE(is_big(q));
    EXPECT_EQ(big_digits(q)[0], Uint(1) << 59);
    EXPECT_EQ(rem_2(f.p, args), make_small(0));

    // Nothing went on the main heap.
    EXPECT_EQ(f.p->htop, htop);
}

TEST(MixedArith, OperandsHandedBackUnchanged)
{
    Fixture f;
    Term x = f.pow2(100);
    // Read after the operand is built. The whole run of calls below may not add a single word.
    Uint words = f.p->heap_frag_words;
    EXPECT_EQ(qrts_mixed_plus(f.p, x, make_small(0)), x);
    EXPECT_EQ(qrts_mixed_plus(f.p, make_small(0), x), x);
    EXPECT_EQ(qrts_mixed_minus(f.p, x, make_small(0)), x);
    EXPECT_EQ(qrts_mixed_times(f.p, x, make_small(1)), x);
    EXPECT_EQ(qrts_mixed_times(f.p, make_small(1), x), x);
    EXPECT_EQ(qrts_mixed_times(f.p, x, make_small(0)), make_small(0));
    EXPECT_EQ(qrts_bsl(f.p, x, make_small(0)), x);
    EXPECT_EQ(f.p->heap_frag_words, words);

    // 0 - x is computed.
    Term m = qrts_mixed_minus(f.p, make_small(0), x);
    ASSERT_TRUE(is_big(m));
    EXPECT_TRUE(big_sign(m));
}

TEST(MixedArith, FloatEdges)
{
    Fixture f;
    struct Case {
        const char* what;
        Term got;
        double want;  // NaN: badarith
    };
    // Badarith covers division by any zero, overflow to infinity and operands that have no double.
    // 2^1100 fails before the addition, as doubles end just below 2^1024, while 2^1000 times 0.5
    // is exactly 2^999.
    const Case cases[] = {
        {"7 / 2", qrts_mixed_div(f.p, make_small(7), make_small(2)), 3.5},
        {"4 / 2 is a float", qrts_mixed_div(f.p, make_small(4), make_small(2)), 2.0},
        {"1 / 0", qrts_mixed_div(f.p, make_small(1), make_small(0)), NAN},
        {"1.0 / 0.0", qrts_mixed_div(f.p, f.flt(1.0), f.flt(0.0)), NAN},
        {"0.0 / 0.0", qrts_mixed_div(f.p, f.flt(0.0), f.flt(0.0)), NAN},
        {"1e308 * 10", qrts_mixed_times(f.p, f.flt(1e308), make_small(10)), NAN},
        {"-1e308 - 1e308", qrts_mixed_minus(f.p, f.flt(-1e308), f.flt(1e308)), NAN},
        {"2^1100 + 1.0", qrts_mixed_plus(f.p, f.pow2(1100), f.flt(1.0)), NAN},
        {"2^1000 * 0.5", qrts_mixed_times(f.p, f.pow2(1000), f.flt(0.5)), std::ldexp(1.0, 999)},
        {"-(0.0)", qrts_unary_minus(f.p, f.flt(0.0)), -0.0},
        {"-(-0.0)", qrts_unary_minus(f.p, f.flt(-0.0)), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::isnan(c.want)) {
            EXPECT_EQ(c.got, THE_NON_VALUE);
            EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
            continue;
        }
        ASSERT_TRUE(is_float(c.got));
        double d = float_val(c.got);
        // Compared as bytes, which is what tells the two negated zeros apart.
        EXPECT_EQ(std::memcmp(&d, &c.want, sizeof d), 0) << d;
    }
    EXPECT_EQ(std::signbit(qrts_get_positive_zero_float()), false);
}

TEST(MixedArith, SystemLimitBeyondTheDigitLimit)
{
    Fixture f;
    // The largest bignum: 65535 digits of all ones.
    Mpz z;
    // 2^(64 * 65535) - 1 sets every bit of the largest permitted number, so even adding 1 carries
    // into a digit that is not allowed.
    mpz_ui_pow_ui(z, 2, 64 * BIG_MAX_DIGITS);
    mpz_sub_ui(z, z, 1);
    Term top = mpz_to_integer(f.arena, z);
    ASSERT_EQ(big_arity(top), BIG_MAX_DIGITS);
    Term two_digits = f.pow2(64);

    struct Case {
        const char* what;
        Term got;
    };
    // The limit is reached by carry, by product and by shift. A negative count turns bsr into a
    // left shift, so shifting right by -64 overflows too. 1 shifted by 4194240 = 64 * 65535 would
    // need a 65536th digit.
    const Case cases[] = {
        {"max + 1", qrts_mixed_plus(f.p, top, make_small(1))},
        {"-max - 1", qrts_mixed_minus(f.p, qrts_unary_minus(f.p, top), make_small(1))},
        {"max * 2^64", qrts_mixed_times(f.p, top, two_digits)},
        {"max * 2", qrts_mixed_times(f.p, top, make_small(2))},
        {"max bsl 1", qrts_bsl(f.p, top, make_small(1))},
        {"max bsr -64", qrts_bsr(f.p, top, make_small(-64))},
        {"1 bsl 4194240", qrts_bsl(f.p, make_small(1), make_small(4194240))},
        {"1 bsl a bignum", qrts_bsl(f.p, make_small(1), f.pow2(70))},
        {"-5 bsl a bignum", qrts_bsl(f.p, make_small(-5), f.pow2(70))},
        {"3 bsr a negative bignum", qrts_bsr(f.p, make_small(3), f.pow2(70, true))},
        {"1 bsl MAX_SMALL", qrts_bsl(f.p, make_small(1), make_small(MAX_SMALL))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, THE_NON_VALUE);
        EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_SYSTEM_LIMIT);
    }

    // The largest shift that still fits: 65535 digits.
    Term fits = qrts_bsl(f.p, make_small(1), make_small(4194239));
    ASSERT_TRUE(is_big(fits));
    EXPECT_EQ(big_arity(fits), BIG_MAX_DIGITS);
}

TEST(MixedArith, ShiftsByHugeCounts)
{
    Fixture f;
    // 2^70 does not fit in a machine word, so these counts are bignums themselves and cannot be
    // used as an ordinary shift distance.
    Term big_count = f.pow2(70), neg_big_count = f.pow2(70, true);
    struct Case {
        const char* what;
        Term got;
        Term want;
    };
    // Right shifts round toward minus infinity, so a negative number ends at -1 and any other at
    // 0. The last two rows show it at a digit boundary: -(2^64) shifted by 64 is exactly -1, and
    // one less already gives -2.
    const Case cases[] = {
        {"1 bsl 64", qrts_bsl(f.p, make_small(1), make_small(64)), f.pow2(64)},
        {"-1 bsr 1000", qrts_bsr(f.p, make_small(-1), make_small(1000)), make_small(-1)},
        {"5 bsr 1000", qrts_bsr(f.p, make_small(5), make_small(1000)), make_small(0)},
        {"0 bsl bignum", qrts_bsl(f.p, make_small(0), big_count), make_small(0)},
        {"0 bsr -bignum", qrts_bsr(f.p, make_small(0), neg_big_count), make_small(0)},
        {"5 bsl -bignum", qrts_bsl(f.p, make_small(5), neg_big_count), make_small(0)},
        {"-5 bsl -bignum", qrts_bsl(f.p, make_small(-5), neg_big_count), make_small(-1)},
        {"2^200 bsr bignum", qrts_bsr(f.p, f.pow2(200), big_count), make_small(0)},
        {"-2^200 bsr bignum", qrts_bsr(f.p, f.pow2(200, true), big_count), make_small(-1)},
        {"-2^200 bsr MAX_SMALL", qrts_bsr(f.p, f.pow2(200, true), make_small(MAX_SMALL)), make_small(-1)},
        {"-2^200 bsl MIN_SMALL", qrts_bsl(f.p, f.pow2(200, true), make_small(MIN_SMALL)), make_small(-1)},
        {"-(2^64) bsr 64", qrts_bsr(f.p, f.pow2(64, true), make_small(64)), make_small(-1)},
        {"-(2^64)-1 bsr 64", qrts_bsr(f.p, f.integer("-18446744073709551617"), make_small(64)), make_small(-2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Checked first, because integer_value below needs an integer.
        ASSERT_NE(c.got, THE_NON_VALUE);
        EXPECT_EQ(mpz_cmp(integer_value(c.got), integer_value(c.want)), 0) << show(c.got);
    }
    // A float or atom as either operand is badarith, whatever the count.
    EXPECT_EQ(qrts_bsl(f.p, f.flt(1.0), big_count), THE_NON_VALUE);
    EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
    EXPECT_EQ(qrts_bsr(f.p, f.flt(1.0), neg_big_count), THE_NON_VALUE);
    EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
    EXPECT_EQ(qrts_bsl(f.p, make_small(1), f.flt(1.0)), THE_NON_VALUE);
    EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
}

// The fragment words after an object that starts at obj.
Term* object_end(Term* obj) { return obj + header_arity_bits(*obj) + 1; }

TEST(MixedArith, DivRemKeepsTheFragmentWalkable)
{
    Fixture f;
    // A quotient one digit shorter than its area, and a bignum remainder:
    // the gap between them gets a filler header.
    Mpz x, y;
    // x is 2^320 + 987654321 with 6 digits and y is 2^191 + 12345 with 3. The quotient could take
    // 6 - 3 + 1 = 4 digits, but it is 2^129 - 1 and needs only 3. The remainder is a little under
    // 2^191 and so a bignum as well.
    mpz_ui_pow_ui(x, 2, 64 * 5);
    mpz_add_ui(x, x, 987654321);
    mpz_ui_pow_ui(y, 2, 64 * 2 + 63);
    mpz_add_ui(y, y, 12345);
    Term xt = mpz_to_integer(f.arena, x), yt = mpz_to_integer(f.arena, y);

    Term q, r;
    ASSERT_EQ(qrts_int_div_rem(f.p, xt, yt, &q, &r), 1);
    Mpz wq, wr;
    mpz_tdiv_qr(wq, wr, x, y);
    EXPECT_EQ(mpz_cmp(integer_value(q), wq), 0);
    EXPECT_EQ(mpz_cmp(integer_value(r), wr), 0);
    ASSERT_TRUE(is_big(q) && is_big(r));

    HeapFragment* hf = f.p->heap_frags;
    Term* w = hf->mem;
    // The walk starts at the first word of the fragment and goes from header to header. The
    // quotient has to be the first object.
    ASSERT_EQ(boxed_val(q), w);
    w = object_end(w);
    ASSERT_LT(w, boxed_val(r));
    // A header of arity 0 is an object of one word, so object_end steps over it and reaches the
    // remainder. Without it the walk would read a leftover digit as a header.
    EXPECT_EQ(*w, make_pos_bignum_header(0));  // one filler word
    w = object_end(w);
    EXPECT_EQ(w, boxed_val(r));
    // The remainder ends exactly where the used part ends, so no unused tail is kept. As this
    // fragment is the only one, its used size is also the process's total.
    EXPECT_EQ(object_end(w), hf->mem + hf->used_size);
    EXPECT_EQ(f.p->heap_frag_words, hf->used_size);
}

TEST(MixedArith, DivRemMatchesDivAndRem)
{
    Fixture f;
    RandomInts rnd(41);
    for (int i = 0; i < 300; i++) {
        // One time in three the operand has 1 to 58 bits and is therefore a small; otherwise it
        // has up to 6 digits. Dividends can be longer than divisors, and the mix also yields
        // quotients of 0.
        Mpz x = rnd.below(3) == 0 ? rnd.bits(1 + rnd.below(58)) : rnd.digits(1 + rnd.below(6));
        Mpz y = rnd.below(3) == 0 ? rnd.bits(1 + rnd.below(58)) : rnd.digits(1 + rnd.below(4));
        // Division by zero is not the subject here and the GMP reference could not compute it.
        if (mpz_sgn(y.get()) == 0)
            continue;
        Term xt = mpz_to_integer(f.arena, x), yt = mpz_to_integer(f.arena, y);
        SCOPED_TRACE(testing::Message() << x.str() << " divrem " << y.str());
        Term q, r;
        Uint before = f.p->heap_frag_words;
        ASSERT_EQ(qrts_int_div_rem(f.p, xt, yt, &q, &r), 1);
        Mpz wq, wr;
        mpz_tdiv_qr(wq, wr, x, y);
        ASSERT_TRUE(is_canonical_integer(q) && is_canonical_integer(r));
        EXPECT_EQ(mpz_cmp(integer_value(q), wq), 0);
        EXPECT_EQ(mpz_cmp(integer_value(r), wr), 0);
        // The words kept run up to the end of the last bignum result.
        if (is_big(r) && r != xt) {
            EXPECT_EQ(object_end(boxed_val(r)), f.p->heap_frags->mem + f.p->heap_frags->used_size);
        } else if (is_big(q)) {
            EXPECT_EQ(object_end(boxed_val(q)), f.p->heap_frags->mem + f.p->heap_frags->used_size);
        } else {
            // Neither result needed new words, so the working space must be given back in full.
            EXPECT_EQ(f.p->heap_frag_words, before);
        }
    }
    Term q, r;
    // The return value is 1 for success and 0 for failure, with the reason left in the process.
    EXPECT_EQ(qrts_int_div_rem(f.p, f.flt(2.0), make_small(1), &q, &r), 0);
    EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
}

TEST(MixedArith, TruncatingDivisionSigns)
{
    Fixture f;
    // -7 div 2 and -7 rem 2, with small operands and scaled up to bignums.
    Term neg7 = f.pow2(100, true), two = f.pow2(101);
    neg7 = qrts_mixed_times(f.p, neg7, make_small(7));
    struct Case {
        Term x, y, q, r;
    };
    // In each row x equals q * y + r and r has the sign of x: -3 * 2 - 1 = -7, and -3 * -2 + 1 =
    // 7. In the last row the divisor is the larger one, so the quotient is 0 and x is left over.
    const Case cases[] = {
        {make_small(-7), make_small(2), make_small(-3), make_small(-1)},
        {make_small(7), make_small(-2), make_small(-3), make_small(1)},
        {neg7, two, make_small(-3), f.pow2(100, true)},
        {make_small(-5), two, make_small(0), make_small(-5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << show(c.x) << " div/rem " << show(c.y));
        Term args[2] = {c.x, c.y};
        Term q = intdiv_2(f.p, args), r = rem_2(f.p, args);
        ASSERT_TRUE(is_integer(q) && is_integer(r));
        EXPECT_EQ(mpz_cmp(integer_value(q), integer_value(c.q)), 0) << show(q);
        EXPECT_EQ(mpz_cmp(integer_value(r), integer_value(c.r)), 0) << show(r);
    }
}

TEST(MixedArith, MulAdd)
{
    Fixture f;
    // A marker value, there to show whether the call writes to its product argument.
    Term product = make_small(12345);
    // 2^100 * 2^80 - 1 is 2^180 - 1. The addend changes every digit of the product, so a borrow
    // has to run through all of them.
    Term r = qrts_mul_add(f.p, f.pow2(100), f.pow2(80), make_small(-1), &product);
    Mpz want;
    mpz_ui_pow_ui(want, 2, 180);
    mpz_sub_ui(want, want, 1);
    EXPECT_EQ(mpz_cmp(integer_value(r), want), 0);
    EXPECT_EQ(product, make_small(12345));  // not written on the integer path
    EXPECT_EQ(qrts_mul_add(f.p, make_small(3), make_small(4), make_small(-12), &product), make_small(0));

    // On the float path the intermediate product is handed out too: 1.5 * 2 gives 3.0, and adding
    // 1 gives 4.0.
    r = qrts_mul_add(f.p, f.flt(1.5), make_small(2), make_small(1), &product);
    ASSERT_TRUE(is_float(r) && is_float(product));
    EXPECT_EQ(float_val(product), 3.0);
    EXPECT_EQ(float_val(r), 4.0);

    EXPECT_EQ(qrts_mul_add(f.p, am_badarith, make_small(2), make_small(1), &product), THE_NON_VALUE);
    // The product argument tells which step failed. It is the non-value when the multiplication
    // did, and holds the float product when only the addition did, as in the call below.
    EXPECT_EQ(product, THE_NON_VALUE);
    EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
    EXPECT_EQ(qrts_mul_add(f.p, f.flt(2.0), make_small(2), am_badarith, &product), THE_NON_VALUE);
    EXPECT_TRUE(is_float(product));
}

TEST(MixedArith, BnotEntryTakesOnlyBignums)
{
    Fixture f;
    Term r = qrts_bnot(f.p, f.pow2(64));
    Mpz want;
    mpz_ui_pow_ui(want, 2, 64);
    // The complement of 2^64 is -2^64 - 1, still a bignum.
    mpz_com(want, want);
    EXPECT_EQ(mpz_cmp(integer_value(r), want), 0);
    // Small integers are refused by this entry although bnot_1 accepts them, so callers have to
    // deal with smalls before they get here.
    EXPECT_EQ(qrts_bnot(f.p, make_small(1)), THE_NON_VALUE);
    EXPECT_EQ(f.p->fail_reason, (Uint)QRTS_FREASON_BADARITH);
}

}  // namespace
