// Bignum arithmetic, checked against GMP: every result must equal GMP's and
// be canonical, and every operation must stay inside the worst-case area it
// promises (the areas are exact-size allocations, so the address sanitizer
// sees any write past them).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/num/qrts_big_digits.h"
#include "tests/support/bignum_gmp.h"

namespace {

const Uint B_BITS = 64;

// Operands are bignum terms of any value (small values as one-digit
// bignums, as callers pass them).
Term big(TermArena& a, const char* text, int base = 10) { return mpz_to_big(a, Mpz(text, base)); }
Term big(TermArena& a, mpz_srcptr z) { return mpz_to_big(a, z); }

std::string hex(mpz_srcptr z)
{
    Mpz c;
    mpz_set(c, z);
    return c.str(16);
}

#define EXPECT_INTEGER(got, want)                                                              \
    do {                                                                                       \
        Term got_ = (got);                                                                     \
        ASSERT_TRUE(is_canonical_integer(got_)) << "not canonical: 0x" << std::hex << got_; \
        Mpz v_ = integer_value(got_);                                                          \
        ASSERT_EQ(mpz_cmp(v_, (want)), 0) << "got " << hex(v_) << "\nwant " << hex(want);      \
    } while (0)

// The binary operations that take two bignums and one destination.
struct BinaryOp {
    const char* name;
    Uint (*need)(Uint nx, Uint ny);
    Term (*run)(Term x, Term y, Term* r);
    void (*reference)(mpz_ptr out, mpz_srcptr x, mpz_srcptr y);
};

const BinaryOp PLUS = {"plus", big_plus_need, big_plus, mpz_add};
const BinaryOp MINUS = {"minus", big_plus_need, big_minus, mpz_sub};
const BinaryOp TIMES = {"times", big_times_need, big_times, mpz_mul};
const BinaryOp DIV = {"div", big_div_need, big_div, mpz_tdiv_q};
const BinaryOp REM = {
    "rem", [](Uint nx, Uint) { return big_rem_need(nx); }, big_rem, mpz_tdiv_r};
const BinaryOp BAND = {"band", big_bitwise_need, big_band, mpz_and};
const BinaryOp BOR = {"bor", big_bitwise_need, big_bor, mpz_ior};
const BinaryOp BXOR = {"bxor", big_bitwise_need, big_bxor, mpz_xor};

void check_binary(const BinaryOp& op, mpz_srcptr x, mpz_srcptr y)
{
    TermArena a;
    Term xt = big(a, x), yt = big(a, y);
    Term* r = a.alloc(op.need(big_arity(xt), big_arity(yt)));
    Term got = op.run(xt, yt, r);
    Mpz want;
    op.reference(want, x, y);
    SCOPED_TRACE(testing::Message() << op.name << "(" << hex(x) << ", " << hex(y) << ")");
    EXPECT_INTEGER(got, want);
}

// Divisions: callers settle abs(x) <= abs(y) themselves, so only the other
// cases reach the bignum routines.
void check_division(mpz_srcptr x, mpz_srcptr y)
{
    ASSERT_GT(mpz_cmpabs(x, y), 0);
    check_binary(DIV, x, y);
    check_binary(REM, x, y);

    TermArena a;
    Term xt = big(a, x), yt = big(a, y);
    Uint nx = big_arity(xt), ny = big_arity(yt);
    Term* q = a.alloc(big_div_rem_need(nx, ny));
    Term* r = q + big_div_rem_quotient_need(nx, ny);
    Term qt, rt;
    ASSERT_EQ(big_div_rem(xt, yt, q, &qt, r, &rt), 1);
    Mpz wq, wr;
    mpz_tdiv_qr(wq, wr, x, y);
    SCOPED_TRACE(testing::Message() << "div_rem(" << hex(x) << ", " << hex(y) << ")");
    EXPECT_INTEGER(qt, wq);
    EXPECT_INTEGER(rt, wr);
}

TEST(BignumResults, SmallBoundary)
{
    TermArena a;
    Term one = big(a, "1");

    // MAX_SMALL + 1 is the one-digit bignum 2^59.
    Term* r = a.alloc(big_plus_small_need(1));
    Term t = big_plus_small(big(a, "576460752303423487"), 1, r);
    ASSERT_TRUE(is_big(t));
    EXPECT_EQ(r[0], 0x48u);
    EXPECT_EQ(r[1], (Uint)1 << 59);

    // MIN_SMALL - 1 has header 0x4C and digit 2^59 + 1.
    r = a.alloc(big_plus_need(1, 1));
    t = big_minus(big(a, "-576460752303423488"), one, r);
    ASSERT_TRUE(is_big(t));
    EXPECT_EQ(r[0], 0x4Cu);
    EXPECT_EQ(r[1], ((Uint)1 << 59) + 1);

    // Results on the edges of the small range come back as smalls; just
    // outside them as bignums.
    struct Case {
        const BinaryOp* op;
        const char* x;
        const char* y;
        bool small;
    };
    const Case cases[] = {
        {&MINUS, "-576460752303423489", "-1", true},   // -2^59: MIN_SMALL
        {&PLUS, "-576460752303423489", "1", true},     // -2^59
        {&PLUS, "-576460752303423489", "0", false},    // -2^59 - 1
        {&MINUS, "576460752303423489", "1", false},    // 2^59
        {&MINUS, "576460752303423489", "2", true},     // MAX_SMALL
        {&TIMES, "18446744073709551616", "0", true},   // 2^64 * 0
        {&DIV, "18446744073709551616", "32", false},   // 2^59
        {&DIV, "18446744073709551616", "64", true},    // 2^58
        {&DIV, "-18446744073709551616", "32", true},   // -2^59
        {&REM, "18446744073709551617", "18446744073709551616", true},
        {&BAND, "-18446744073709551617", "576460752303423487", true},
        {&BXOR, "18446744073709551616", "18446744073709551616", true},
    };
    for (const Case& c : cases) {
        TermArena b;
        Term x = big(b, c.x), y = big(b, c.y);
        Term res = c.op->run(x, y, b.alloc(c.op->need(big_arity(x), big_arity(y))));
        Mpz want;
        c.op->reference(want, Mpz(c.x), Mpz(c.y));
        SCOPED_TRACE(testing::Message() << c.op->name << "(" << c.x << ", " << c.y << ")");
        EXPECT_INTEGER(res, want);
        EXPECT_EQ(is_small(res), c.small);
    }
}

TEST(BignumResults, CancellationGivesSmallZero)
{
    RandomInts rnd(1);
    for (Uint n : {1u, 2u, 7u, 40u}) {
        TermArena a;
        Mpz z = rnd.digits(n);
        Mpz neg;
        mpz_neg(neg, z);
        Term x = big(a, z), mx = big(a, neg);
        EXPECT_EQ(big_minus(x, x, a.alloc(big_plus_need(n, n))), make_small(0));
        EXPECT_EQ(big_plus(x, mx, a.alloc(big_plus_need(n, n))), make_small(0));
        EXPECT_EQ(big_bxor(x, x, a.alloc(big_bitwise_need(n, n))), make_small(0));
    }
}

TEST(BignumCompare, AgreesWithGmp)
{
    RandomInts rnd(2);
    for (int i = 0; i < 400; i++) {
        TermArena a;
        Mpz x = rnd.digits(1 + rnd.below(6));
        Mpz y = rnd.below(4) == 0 ? x : rnd.digits(1 + rnd.below(6));
        if (rnd.below(4) == 0)
            mpz_neg(y, y);
        Term xt = big(a, x), yt = big(a, y);
        auto sgn = [](int c) { return (c > 0) - (c < 0); };
        EXPECT_EQ(big_comp(xt, yt), sgn(mpz_cmp(x, y)));
        EXPECT_EQ(big_ucomp(xt, yt), sgn(mpz_cmpabs(x, y)));
        EXPECT_EQ(big_comp(xt, xt), 0);
    }
}

TEST(BignumAddSubtract, AgreesWithGmp)
{
    RandomInts rnd(3);
    for (int i = 0; i < 600; i++) {
        Mpz x = rnd.digits(1 + rnd.below(110));
        Mpz y;
        switch (rnd.below(3)) {
        case 0:  // unrelated
            y = rnd.digits(1 + rnd.below(110));
            break;
        case 1:  // close in magnitude, so the difference cancels many digits
            mpz_add(y, x, rnd.digits(1 + rnd.below(3)));
            break;
        default:  // x's negation plus a little: carries and borrows run far
            mpz_neg(y, x);
            mpz_add_ui(y, y, rnd.below(3));
            break;
        }
        check_binary(PLUS, x, y);
        check_binary(MINUS, x, y);
        check_binary(PLUS, y, x);
        check_binary(MINUS, y, x);
    }
}

TEST(BignumAddSubtract, PlusSmall)
{
    RandomInts rnd(4);
    for (int i = 0; i < 300; i++) {
        TermArena a;
        Mpz x = rnd.digits(1 + rnd.below(5));
        Uint v = (Uint)rnd.below(~0ul);
        if (i % 3 == 0)
            v = ~(Uint)0;
        // Callers use it on sums that are not negative.
        if (mpz_sgn(x.get()) < 0 && mpz_cmpabs_ui(x, v) < 0)
            mpz_neg(x, x);
        Term xt = big(a, x);
        Term got = big_plus_small(xt, v, a.alloc(big_plus_small_need(big_arity(xt))));
        Mpz want;
        mpz_add_ui(want, x, v);
        EXPECT_INTEGER(got, want);
    }
}

TEST(BignumMultiply, SmallTimes)
{
    const Sint cases[][2] = {
        {MAX_SMALL, MAX_SMALL},        {MIN_SMALL, MIN_SMALL}, {MIN_SMALL, -1},
        {MIN_SMALL, 1},                {(Sint)1 << 30, (Sint)1 << 29}, {-((Sint)1 << 30), (Sint)1 << 29},
        {0, MIN_SMALL},                {MAX_SMALL, -MAX_SMALL},        {3, 5},
        {-((Sint)1 << 32), (Sint)1 << 32},
    };
    for (auto& c : cases) {
        Term buffer[BIG_SMALL_TIMES_NEED];
        Term got = small_times(c[0], c[1], buffer);
        Mpz want;
        mpz_set_si(want, c[0]);
        mpz_mul_si(want, want, c[1]);
        SCOPED_TRACE(testing::Message() << c[0] << " * " << c[1]);
        EXPECT_INTEGER(got, want);
    }
}

// Shapes on both sides of the Karatsuba (48 digits in the shorter operand)
// and Toom-3 (192) thresholds, squares (same operand on both sides) of
// every path, and a shorter operand that is much shorter than the longer
// one (Toom-3 then leaves it to Karatsuba).
TEST(BignumMultiply, AgreesWithGmp)
{
    RandomInts rnd(5);
    const Uint shapes[][2] = {
        {1, 1},   {2, 1},    {1, 7},   {2, 2},   {15, 15},  {16, 16}, {15, 16}, {17, 16}, {40, 10},
        {10, 40}, {100, 15}, {100, 16}, {33, 32}, {31, 31},  {64, 64}, {110, 110}, {110, 55}, {97, 18},
        {47, 47}, {48, 48}, {49, 48}, {191, 191}, {192, 192}, {193, 192}, {290, 195}, {300, 200}, {577, 577},
        {640, 430}, {1000, 200},
    };
    for (auto& s : shapes) {
        for (int i = 0; i < 12; i++) {
            Mpz x = rnd.digits(s[0]), y = rnd.digits(s[1]);
            check_binary(TIMES, x, y);
        }
    }
    for (int i = 0; i < 200; i++) {
        Mpz x = rnd.digits(1 + rnd.below(110)), y = rnd.digits(1 + rnd.below(110));
        check_binary(TIMES, x, y);
    }
}

TEST(BignumMultiply, SquaresOfTheSameObject)
{
    RandomInts rnd(6);
    std::vector<Uint> sizes;
    for (Uint n = 1; n <= 70; n++)
        sizes.push_back(n);
    // Around the Toom-3 square threshold (256), and Toom-3 over Toom-3.
    for (Uint n : {255u, 256u, 257u, 400u, 800u})
        sizes.push_back(n);
    for (Uint n : sizes) {
        for (int i = 0; i < 3; i++) {
            TermArena a;
            Mpz z = rnd.digits(n);
            if (i == 2)  // all ones: every cross product and carry at its largest
                mpz_set_str(z, std::string(n * 16, 'F').c_str(), 16);
            Term x = big(a, z);
            Term got = big_times(x, x, a.alloc(big_times_need(n, n)));
            Mpz want;
            mpz_mul(want, z, z);
            SCOPED_TRACE(testing::Message() << "square of " << n << " digits");
            EXPECT_INTEGER(got, want);
        }
    }
}

// The digit rows under multiplication and long division take four digits a
// step on arm64 and the last ones (or every one elsewhere) one at a time:
// every length across two steps, with digits and multipliers that carry at
// each place, against GMP's rows.
TEST(BignumRows, AddAndSubtractMultiples)
{
    static_assert(sizeof(BigDigit) == sizeof(mp_limb_t), "the rows are compared digit for digit");
    std::mt19937_64 rng(12);
    const BigDigit MAX = ~(BigDigit)0;
    for (Uint n = 0; n <= 11; n++) {
        for (BigDigit m : {(BigDigit)0, (BigDigit)1, MAX, MAX - 1, (BigDigit)1 << 63, (BigDigit)rng()}) {
            // Random digits, all ones on both sides (every carry runs), and
            // r all zeros under y all ones (every borrow runs).
            for (int fill = 0; fill < 3; fill++) {
                std::vector<BigDigit> r(n + 1), y(n + 1);
                for (Uint i = 0; i < n; i++) {
                    y[i] = fill == 0 ? (BigDigit)rng() : MAX;
                    r[i] = fill == 0 ? (BigDigit)rng() : fill == 1 ? MAX : 0;
                }
                r[n] = (BigDigit)rng();
                const mp_limb_t* yl = (const mp_limb_t*)y.data();
                SCOPED_TRACE(testing::Message() << n << " digits times " << m << ", fill " << fill);
                for (bool add : {true, false}) {
                    std::vector<BigDigit> got = r;
                    std::vector<mp_limb_t> want(r.begin(), r.end());
                    BigDigit out = add ? big_addmul_digit(got.data(), y.data(), n, m)
                                       : big_submul_digit(got.data(), y.data(), n, m);
                    mp_limb_t want_out = n == 0 ? 0
                                         : add  ? mpn_addmul_1(want.data(), yl, (mp_size_t)n, m)
                                                : mpn_submul_1(want.data(), yl, (mp_size_t)n, m);
                    EXPECT_EQ(want_out, out) << (add ? "add" : "subtract");
                    // The row's n digits, and nothing past them.
                    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << (add ? "add" : "subtract");
                }
            }
        }
    }
}

TEST(BignumMultiply, MulAdd)
{
    RandomInts rnd(7);
    for (int i = 0; i < 300; i++) {
        TermArena a;
        Mpz x = rnd.digits(1 + rnd.below(40)), y = rnd.digits(1 + rnd.below(40));
        Mpz z;
        switch (rnd.below(3)) {
        case 0:
            z = rnd.digits(1 + rnd.below(90));
            break;
        case 1:  // z cancels the product
            mpz_mul(z, x, y);
            mpz_neg(z, z);
            if (rnd.below(2))
                mpz_add_ui(z, z, 1);
            break;
        default:
            z = rnd.digits(1);
            break;
        }
        if (i % 17 == 0)
            mpz_set_ui(x, 0);
        Term xt = big(a, x), yt = big(a, y), zt = big(a, z);
        Term got = big_mul_add(xt, yt, zt, a.alloc(big_mul_add_need(big_arity(xt), big_arity(yt), big_arity(zt))));
        Mpz want;
        mpz_mul(want, x, y);
        mpz_add(want, want, z);
        EXPECT_INTEGER(got, want);
    }
}

TEST(BignumDivide, AgreesWithGmp)
{
    RandomInts rnd(8);
    for (int i = 0; i < 500; i++) {
        Mpz x = rnd.digits(1 + rnd.below(110)), y = rnd.digits(1 + rnd.below(60));
        if (mpz_sgn(y.get()) == 0)
            continue;
        if (mpz_cmpabs(x, y) < 0)
            mpz_swap(x, y);
        if (mpz_cmpabs(x, y) == 0)
            continue;
        check_division(x, y);
    }
}

TEST(BignumDivide, OneDigitDivisors)
{
    RandomInts rnd(9);
    const char* divisors[] = {"2", "-2", "3", "10", "-7", "18446744073709551615", "9223372036854775808",
                              "9223372036854775807", "576460752303423488", "-18446744073709551615"};
    for (const char* d : divisors) {
        for (Uint n : {1u, 2u, 3u, 17u, 60u}) {
            Mpz x = rnd.digits(n);
            if (mpz_cmpabs(x, Mpz(d)) <= 0)
                continue;
            check_division(x, Mpz(d));
        }
    }
    // (-7) div 2 is -3 and (-7) rem 2 is -1 at bignum scale as well.
    check_division(Mpz("-18446744073709551623"), Mpz("2"));
}

// Quotient digits whose first estimate is too large: a divisor whose top
// digit is 1 (or just below a power of two) and dividends whose top digits
// are all ones, and exact multiples just above and below.
TEST(BignumDivide, TrialDigitOvershoot)
{
    RandomInts rnd(10);
    for (Uint ny = 2; ny <= 8; ny++) {
        for (Uint nx = ny + 1; nx <= ny + 6; nx++) {
            for (BigDigit top : {(BigDigit)1, (BigDigit)2, ((BigDigit)1 << 63) - 1, (BigDigit)1 << 63, ~(BigDigit)0}) {
                Mpz y = rnd.digits(ny - 1, false);
                Mpz t;
                mpz_set_ui(t, top);
                mpz_mul_2exp(t, t, 64 * (ny - 1));
                mpz_add(y, y, t);
                Mpz x;
                mpz_set_ui(x, 1);
                mpz_mul_2exp(x, x, 64 * nx);
                mpz_sub_ui(x, x, 1);  // all ones
                check_division(x, y);
                mpz_neg(x, x);
                check_division(x, y);
                // q * y + r for remainders 0, 1 and y - 1
                Mpz q = rnd.digits(nx - ny, false);
                mpz_add_ui(q, q, 2);
                Mpz m;
                mpz_mul(m, q, y);
                check_division(m, y);
                mpz_add_ui(m, m, 1);
                check_division(m, y);
                mpz_sub_ui(m, m, 2);
                check_division(m, y);
            }
        }
    }
}

TEST(BignumBitwise, AgreesWithGmp)
{
    RandomInts rnd(11);
    for (int i = 0; i < 600; i++) {
        Mpz x = rnd.digits(1 + rnd.below(110)), y = rnd.digits(1 + rnd.below(110));
        if (i % 5 == 0)  // a power of two, so the two's complement carry runs far
            mpz_mul_2exp(y, Mpz(mpz_sgn(y.get()) < 0 ? "-1" : "1"), rnd.below(64 * 4));
        check_binary(BAND, x, y);
        check_binary(BOR, x, y);
        check_binary(BXOR, x, y);

        TermArena a;
        Term xt = big(a, x);
        Term got = big_bnot(xt, a.alloc(big_bnot_need(big_arity(xt))));
        Mpz want;
        mpz_com(want, x);
        EXPECT_INTEGER(got, want);
    }
}

TEST(BignumBitwise, EdgeCases)
{
    struct Case {
        const BinaryOp* op;
        const char* x;
        const char* y;
        const char* want;
    };
    const Case cases[] = {
        {&BAND, "-18446744073709551617", "18446744073709551615", "18446744073709551615"},
        {&BOR, "-18446744073709551617", "18446744073709551616", "-1"},
        {&BAND, "-18446744073709551616", "-18446744073709551616", "-18446744073709551616"},
        {&BOR, "-340282366920938463463374607431768211456", "1", "-340282366920938463463374607431768211455"},
        {&BXOR, "-1", "340282366920938463463374607431768211455", "-340282366920938463463374607431768211456"},
    };
    for (const Case& c : cases) {
        TermArena a;
        Term x = big(a, c.x), y = big(a, c.y);
        Term got = c.op->run(x, y, a.alloc(c.op->need(big_arity(x), big_arity(y))));
        SCOPED_TRACE(testing::Message() << c.op->name << "(" << c.x << ", " << c.y << ")");
        EXPECT_INTEGER(got, Mpz(c.want));
    }
    // bnot of -(2^59 + 1) is 2^59, a bignum.
    TermArena a;
    Term x = big(a, "-576460752303423489");
    Term* r = a.alloc(big_bnot_need(1));
    Term got = big_bnot(x, r);
    ASSERT_TRUE(is_big(got));
    EXPECT_INTEGER(got, Mpz("576460752303423488"));
}

void check_shift(mpz_srcptr x, Sint s)
{
    TermArena a;
    Term xt = big(a, x);
    Term got = big_lshift(xt, s, a.alloc(big_lshift_need(big_arity(xt), s)));
    Mpz want;
    if (s >= 0)
        mpz_mul_2exp(want, x, (mp_bitcnt_t)s);
    else
        mpz_fdiv_q_2exp(want, x, (mp_bitcnt_t)-s);
    SCOPED_TRACE(testing::Message() << "lshift(" << hex(x) << ", " << s << ")");
    EXPECT_INTEGER(got, want);
}

TEST(BignumShift, AgreesWithGmp)
{
    RandomInts rnd(12);
    for (int i = 0; i < 800; i++) {
        Mpz x = rnd.digits(1 + rnd.below(110));
        Sint s = (Sint)rnd.below(7200) - 7000;
        if (i % 4 == 0)
            s = (Sint)(64 * rnd.below(20)) * (rnd.below(2) ? 1 : -1);  // whole digits
        check_shift(x, s);
    }
}

TEST(BignumShift, NegativeNumbersRoundDown)
{
    // -(2^64 + 1) >> 1 is -(2^63 + 1)
    check_shift(Mpz("-18446744073709551617"), -1);
    for (const char* x : {"-18446744073709551617", "18446744073709551617", "-340282366920938463463374607431768211456"}) {
        check_shift(Mpz(x), -200);  // every digit gone: -1 or 0
        check_shift(Mpz(x), -64);
        check_shift(Mpz(x), -128);
        check_shift(Mpz(x), 0);
    }
    // Rounding away carries into a new top digit: -(2^192 - 1) >> 64.
    Mpz x;
    mpz_set_ui(x, 1);
    mpz_mul_2exp(x, x, 192);
    mpz_sub_ui(x, x, 1);
    mpz_neg(x, x);
    check_shift(x, -64);
    check_shift(x, -65);
    // Zero shifts to zero whatever the count.
    TermArena a;
    Term zero = big(a, "0");
    EXPECT_EQ(big_lshift(zero, 1000, a.alloc(big_lshift_need(1, 1000))), make_small(0));
    EXPECT_EQ(big_lshift(zero, -3, a.alloc(big_lshift_need(1, -3))), make_small(0));
}

// Results beyond BIG_MAX_DIGITS (65535) digits are NIL; 65535 is still a
// bignum.
TEST(BignumLimit, LargestResults)
{
    TermArena a;
    auto pow2 = [](Uint bits) {
        Mpz z;
        mpz_set_ui(z, 1);
        mpz_mul_2exp(z, z, bits);
        return z;
    };
    Term one = big(a, "1");

    Term r = big_lshift(one, 4194239, a.alloc(big_lshift_need(1, 4194239)));
    ASSERT_TRUE(is_big(r));
    EXPECT_EQ(big_arity(r), 65535u);
    EXPECT_EQ(big_lshift(one, 4194240, a.alloc(big_lshift_need(1, 4194240))), NIL);

    // Products: schoolbook with a two-digit factor, and a Karatsuba square.
    Term b2 = big(a, pow2(B_BITS));
    Term x = big(a, pow2(B_BITS * 65533));
    r = big_times(x, b2, a.alloc(big_times_need(65534, 2)));
    ASSERT_TRUE(is_big(r));
    EXPECT_EQ(big_arity(r), 65535u);
    x = big(a, pow2(B_BITS * 65534));
    EXPECT_EQ(big_times(x, b2, a.alloc(big_times_need(65535, 2))), NIL);
    RandomInts rnd(13);
    Mpz h = rnd.bits(B_BITS * 32768, false);
    mpz_setbit(h, B_BITS * 32768 - 1);
    Term ht = big(a, h);
    EXPECT_EQ(big_times(ht, ht, a.alloc(big_times_need(32768, 32768))), NIL);

    // A carry out of the top digit.
    Mpz all_ones = pow2(B_BITS * 65535);
    mpz_sub_ui(all_ones, all_ones, 1);
    Term m = big(a, all_ones);
    EXPECT_EQ(big_plus(m, one, a.alloc(big_plus_need(65535, 1))), NIL);
    EXPECT_EQ(big_plus_small(m, 1, a.alloc(big_plus_small_need(65535))), NIL);
    Mpz neg_ones;
    mpz_neg(neg_ones, all_ones);
    EXPECT_EQ(big_bnot(big(a, all_ones), a.alloc(big_bnot_need(65535))), NIL);
    EXPECT_TRUE(is_big(big_bnot(big(a, neg_ones), a.alloc(big_bnot_need(65535)))));
}

}  // namespace
