// The multiplicative and bitwise emitters run as generated code: every pair
// of a table of operands (smalls at and around the edges of the small
// range, bignums, a float, non-numbers) goes through multiplication,
// division, remainder, and, or, exclusive or, not and the shifts in guard
// form, with operands in machine, memory X and Y registers and with
// constants on the right, and must give what the term layer's arithmetic
// gives. Typed operands get the shorter forms their types allow, and must
// still compute right.
#include <vector>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/term_support.h"

using namespace asmjit;

namespace {

// Answer of a snippet that took its fail label. check() expects it when the reference gives
// THE_NON_VALUE and rejects it otherwise, so it must never equal a term that a snippet could
// rightly compute.
constexpr UWord FAILED = 0xFA11;

enum class Op { Times, Div, Rem, Band, Bor, Bxor, Bsl, Bsr, Bnot };
// Bnot is left out because it takes one operand; the test of all pairs adds it on its own, once
// per operand form.
const Op binary_ops[] = {Op::Times, Op::Div, Op::Rem, Op::Band, Op::Bor, Op::Bxor, Op::Bsl, Op::Bsr};

// The operation in guard form (fail label 1) with its result in CARG1.
void emit_op(TestAssembler& t, Op op, UWord live, ArgVal a, ArgVal b, ArgVal dst)
{
    ArgVal fail = label(1);
    switch (op) {
    case Op::Times:
        // Multiplication has no emitter of its own here: it is the fused multiply-add with the
        // constant zero as addend, so the sum left in dst is the product.
        t.emit_i_mul_add(fail, a, b, dst, immed(make_small(0)), dst);
        break;
    case Op::Div:
        t.emit_i_int_div(fail, w(live), a, b, dst);
        break;
    case Op::Rem:
        t.emit_i_rem(fail, w(live), a, b, dst);
        break;
    case Op::Band:
        t.emit_i_band(fail, w(live), a, b, dst);
        break;
    case Op::Bor:
        t.emit_i_bor(fail, w(live), a, b, dst);
        break;
    case Op::Bxor:
        t.emit_i_bxor(fail, w(live), a, b, dst);
        break;
    case Op::Bsl:
        t.emit_i_bsl(fail, w(live), a, b, dst);
        break;
    case Op::Bsr:
        t.emit_i_bsr(fail, w(live), a, b, dst);
        break;
    case Op::Bnot:
        t.emit_i_bnot(fail, w(live), a, dst);
        break;
    }
    answer_from(t, dst);
}

// What the term layer gives, THE_NON_VALUE for a failure.
Term reference(process* p, Op op, Term a, Term b)
{
    switch (op) {
    case Op::Times:
        return qrts_mixed_times(p, a, b);
    case Op::Div:
    case Op::Rem:
        // Zero divisors and non-integers are sorted out first, so the two division functions are
        // called only with integers and a divisor other than zero. 1.5 div 7 is thus a failure,
        // not a float division.
        if (b == make_small(0) || !is_integer(a) || !is_integer(b))
            return THE_NON_VALUE;
        return op == Op::Div ? qrts_int_div(p, a, b) : qrts_int_rem(p, a, b);
    case Op::Band:
        return qrts_band(p, a, b);
    case Op::Bor:
        return qrts_bor(p, a, b);
    case Op::Bxor:
        return qrts_bxor(p, a, b);
    case Op::Bsl:
        return qrts_bsl(p, a, b);
    case Op::Bsr:
        return qrts_bsr(p, a, b);
    case Op::Bnot:
        // For a small, not is -v - 1, which is the complement in two's complement: 7 gives -8 and
        // -1 gives 0. Other terms go to the term layer.
        return is_small(a) ? make_small(-signed_val(a) - 1) : qrts_bnot(p, a);
    }
    return THE_NON_VALUE;
}

// Module of snippets that each run one operation through emit_op. A snippet is later run by its
// number in the order of adding, so tests keep a list in the same order to know what snippet i
// does. The two methods hide those of SnippetModule; a test with its own emitting code must call
// the base add by its qualified name.
struct Snippets : SnippetModule {
    explicit Snippets(const DruxFile* file = nullptr) : SnippetModule("muldiv", file) {}
    size_t add(Op op, UWord live, ArgVal a, ArgVal b, ArgVal dst)
    {
        // The lambda refers to the parameters of this call, so it is valid only until add returns.
        return SnippetModule::add([&] { emit_op(t, op, live, a, b, dst); });
    }
    void generate() { SnippetModule::generate(FAILED); }
};

// Runs snippet i of s with a in slot_a and b in slot_b (null: b is not
// passed) and checks its answer against want.
void check(Snippets& s, size_t i, const ArgVal& ra, const ArgVal& rb, Term a, Term b, Term want)
{
    // A new machine for each run keeps registers, stack and heap fragments of one run out of the
    // next.
    JitMachine m;
    // Maps an operand to the memory it is loaded from: Y registers lie in the machine's stack,
    // other registers in the X array. A non-register such as the Word placeholder gives null. The
    // result for ra is dereferenced untested, so ra must be a register.
    auto slot = [&](const ArgVal& r) -> Term* {
        if (!r.isRegister())
            return nullptr;
        return r.isYRegister() ? &m.stack[r.regNumber()] : &m.regs.x_reg_array[r.regNumber()];
    };
    *slot(ra) = a;
    if (Term* sb = slot(rb))
        *sb = b;
    UWord got = s.run(i, m);
    if (want == THE_NON_VALUE) {
        EXPECT_EQ(got, FAILED);
    } else {
        // This must stop the check, since FAILED is no term and must not reach the comparison of
        // values below.
        ASSERT_NE(got, FAILED);
        EXPECT_TRUE(qrts_eq(got, want));
        // Equal value is not enough: the result must also have the reference's representation, a
        // small where the term layer gives a small and a bignum where it gives a bignum.
        EXPECT_EQ(is_small(got), is_small(want));
    }
    // Comes last because a bignum answer may lie in these fragments and the comparisons above read
    // it.
    free_message_buffer(m.proc.heap_frags);
}

TEST(MulDivBitwiseEmitters, AgreeWithTheTermLayerOnEveryPair)
{
    TestHeap heap(64);
    // The smalls serve as shift counts too: 58, 59 and 64 lie near the width of a small and at the
    // width of a machine word. The first entry also has a role below, as the one b that Bnot is
    // run with.
    const std::vector<Term> operands = {
        make_small(0),
        make_small(1),
        make_small(-1),
        make_small(7),
        make_small(-7),
        make_small(58),
        make_small(59),
        make_small(64),
        make_small(MAX_SMALL),
        make_small(MIN_SMALL),
        make_small(MIN_SMALL + 1),
        heap.bignum((Uint)1 << 59),
        heap.bignum(((Uint)1 << 59) + 1, true),
        heap.bignum(~(Uint)0),
        heap.flt(1.5),
        am_atom_put("a", 1),
    };

    Snippets s;
    struct Snippet {
        Op op;
        const OperandForm* form;
    };
    // Entry i describes snippet i of s, so both must grow together. Each form adds nine snippets,
    // eight binary ones and then Bnot: the Bnot of the second form is number 17.
    std::vector<Snippet> snippets;
    for (const OperandForm& f : operand_forms()) {
        for (Op op : binary_ops) {
            s.add(op, 4, f.a, f.b, f.dst);
            snippets.push_back({op, &f});
        }
        s.add(Op::Bnot, 4, f.a, f.b, f.dst);
        snippets.push_back({Op::Bnot, &f});
    }
    s.generate();

    // Holds the expected results, apart from the machine whose generated code is being tested.
    TestProcess ref;
    for (size_t i = 0; i < snippets.size(); i++) {
        const Snippet& sn = snippets[i];
        // With one register as both operands only equal values can be passed.
        const bool same = sn.form->a == sn.form->b;
        for (Term a : operands)
            for (Term b : operands) {
                // A binary operation on two different registers runs all 16 * 16 = 256 pairs, and
                // on one register twice only the 16 with a equal to b. Bnot ignores b, so
                // repeating it for each b would add nothing.
                if ((sn.op == Op::Bnot && b != operands[0]) || (same && a != b))
                    continue;
                SCOPED_TRACE(testing::Message() << "snippet " << i << " a=" << std::hex << a << " b=" << b);
                Term want = reference(&ref.p, sn.op, a, b);
                // The Word placeholder keeps check from storing b when the operation does not read
                // it or when a already fills the shared register.
                check(s, i, sn.form->a, sn.op == Op::Bnot || same ? ArgVal(ArgValKind::Word, 0) : sn.form->b, a, b,
                      want);
            }
    }
}

// Constants on the right take the inline forms: powers of two as shifts,
// masks and biased shifts, other divisors through one division, logical
// immediates in the instruction, constant shift counts.
TEST(MulDivBitwiseEmitters, ConstantsOnTheRight)
{
    TestHeap heap(16);
    // Negative values that are and are not multiples of the divisor tell a right shift from a
    // division that truncates towards zero. -7 shifted right by 2 is -2, but -7 div 4 is -1;
    // adding the bias 3 first gives -4, which shifts to -1. -8 gives -2 either way.
    const std::vector<Term> lhs = {
        make_small(0),        make_small(1),        make_small(-1),         make_small(7),
        make_small(-7),       make_small(-8),       make_small(13),         make_small(-13),
        make_small(MAX_SMALL), make_small(MIN_SMALL), heap.bignum((Uint)1 << 60), heap.flt(2.0),
        am_atom_put("a", 1),
    };
    struct Constants {
        Op op;
        std::vector<Sint> values;
    };
    // Minus one as divisor takes MIN_SMALL out of the small range. Shift counts of 64 and more
    // need care because an ARM register shift uses the count modulo 64, so 64 would leave the
    // value as it was. Negative counts shift the other way.
    const Constants constants[] = {
        {Op::Times, {0, 1, 2, 8, -1, -3, 255, 1 << 20}},
        {Op::Div, {0, -1, 1, 2, 4, 16, -2, -4, 3, 7, -7}},
        {Op::Rem, {0, -1, 1, 2, 4, 16, -2, -4, 3, 7, -7}},
        {Op::Band, {0xFF, -1, 12, 0, 1}},
        {Op::Bor, {0, 8, -1, 0xF0}},
        {Op::Bxor, {0, 1, -1}},
        {Op::Bsl, {0, 1, 2, 58, 59, 63, 64, -1, -2}},
        {Op::Bsr, {0, 1, 63, 64, 1000, -1, -3}},
    };

    Snippets s;
    struct Snippet {
        Op op;
        Term b;
    };
    std::vector<Snippet> snippets;
    for (const Constants& c : constants)
        for (Sint v : c.values) {
            // Source and destination are the same register, so the code must not overwrite X0
            // while a slower path may still need the operand.
            s.add(c.op, 1, x_reg(0), immed(make_small(v)), x_reg(0));
            snippets.push_back({c.op, make_small(v)});
        }
    s.generate();

    TestProcess ref;
    for (size_t i = 0; i < snippets.size(); i++)
        for (Term a : lhs) {
            SCOPED_TRACE(testing::Message() << "snippet " << i << " a=" << std::hex << a << " b=" << snippets[i].b);
            // The constant is part of the code, so only a is passed; the reference gets the
            // constant from the list.
            check(s, i, x_reg(0), ArgVal(ArgValKind::Word, 0), a, 0, reference(&ref.p, snippets[i].op, a, snippets[i].b));
        }
}

// The fused forms: X * Y + Z (body form too, where it does not raise), and
// the quotient and remainder of one division into two registers.
TEST(MulDivBitwiseEmitters, FusedMultiplyAddAndDivisionWithRemainder)
{
    TestHeap heap(16);
    Snippets s;
    TestAssembler& t = s.t;
    auto result = [&](int x) { t.a.mov(t.CARG1, t.XREG[x]); };
    // Guard and body, Z in a register and Z a constant.
    for (UWord fail : {1, 0}) {
        // The two passes number these snippets 0 and 1 for the guard form, 2 and 3 for the body
        // form. Odd numbers have the constant addend, which the loop below relies on.
        s.SnippetModule::add([&] {
            t.emit_i_mul_add(label(fail), x_reg(0), x_reg(1), x_reg(3), x_reg(2), x_reg(3));
            result(3);
        });
        s.SnippetModule::add([&] {
            t.emit_i_mul_add(label(fail), x_reg(0), x_reg(1), x_reg(3), immed(make_small(5)), x_reg(3));
            result(3);
        });
    }
    // {div, rem} into X4 and Y1; the same register for both keeps the
    // remainder (div_rem) or the quotient (rem_div).
    s.SnippetModule::add([&] {
        // Snippet 4 answers the quotient; the remainder is left in Y1, where the test reads it
        // from the machine's stack.
        t.emit_i_div_rem(label(1), w(2), x_reg(0), x_reg(1), x_reg(4), y_reg(1));
        result(4);
    });
    s.SnippetModule::add([&] {
        // Snippet 5. For -7 and the constant 4 the quotient is -1 and the remainder -3, so this
        // one must answer -3 and snippet 6, with the order turned round, -1.
        t.emit_i_div_rem(label(1), w(2), x_reg(0), immed(make_small(4)), x_reg(2), x_reg(2));
        result(2);
    });
    s.SnippetModule::add([&] {
        t.emit_i_rem_div(label(1), w(2), x_reg(0), immed(make_small(4)), x_reg(2), x_reg(2));
        result(2);
    });
    // X * a constant that no shift replaces, adding zero, guard and body: the
    // constant is moved into the multiply untagged, and for the slow path (a
    // bignum X) tagged.
    const Term factor = make_small(1000003);
    // These become snippets 7 (guard) and 8 (body).
    for (UWord fail : {1, 0})
        s.SnippetModule::add([&] {
            t.emit_i_mul_add(label(fail), x_reg(0), immed(factor), x_reg(3), immed(make_small(0)), x_reg(3));
            result(3);
        });
    s.generate();

    TestProcess ref;
    const std::vector<Term> values = {make_small(3),         make_small(-4),       make_small(MAX_SMALL),
                                      make_small(MIN_SMALL), heap.bignum(1u << 31), make_small(0)};
    const std::vector<Term> addends = {make_small(5), make_small(-1), heap.bignum((Uint)1 << 62)};
    const std::vector<Term> dividends = {make_small(-7), make_small(7), make_small(MIN_SMALL),
                                         heap.bignum((Uint)1 << 63)};
    for (size_t form = 0; form < 4; form++)
        for (Term x : values)
            for (Term y : values)
                for (Term z : addends) {
                    bool constant = form % 2 == 1;
                    // Snippets 1 and 3 have the addend 5 built in, so the expected sum holds for z
                    // = 5 alone.
                    if (constant && z != make_small(5))
                        continue;
                    Term product = qrts_mixed_times(&ref.p, x, y);
                    // The reference works in two steps, with the whole product as a term in
                    // between; the fused code must give the same sum even when the product is no
                    // small.
                    Term want = qrts_mixed_plus(&ref.p, product, z);
                    JitMachine m;
                    m.regs.x_reg_array[0] = x;
                    m.regs.x_reg_array[1] = y;
                    m.regs.x_reg_array[2] = z;
                    SCOPED_TRACE(testing::Message() << "form " << form << std::hex << " " << x << " " << y << " " << z);
                    UWord got = s.run(form, m);
                    EXPECT_TRUE(qrts_eq(got, want));
                    EXPECT_EQ(is_small(got), is_small(want));
                    free_message_buffer(m.proc.heap_frags);
                }

    for (Term x : dividends)
        for (Term y : {make_small(2), make_small(-1), make_small(0), make_small(-3)}) {
            SCOPED_TRACE(testing::Message() << std::hex << x << " " << y);
            JitMachine m;
            m.regs.x_reg_array[0] = x;
            m.regs.x_reg_array[1] = y;
            UWord got = s.run(4, m);
            if (y == make_small(0)) {
                EXPECT_EQ(got, FAILED);
            } else {
                EXPECT_TRUE(qrts_eq(got, qrts_int_div(&ref.p, x, y)));
                // Read before the fragments are freed below, since the remainder may be a bignum
                // as well.
                EXPECT_TRUE(qrts_eq(m.stack[1], qrts_int_rem(&ref.p, x, y)));
            }
            // Both snippets divide by the built-in 4, so y plays no part in them.
            for (size_t form : {5, 6}) {
                JitMachine n;
                n.regs.x_reg_array[0] = x;
                Term want = form == 5 ? qrts_int_rem(&ref.p, x, make_small(4)) : qrts_int_div(&ref.p, x, make_small(4));
                EXPECT_TRUE(qrts_eq(s.run(form, n), want)) << form;
            }
            free_message_buffer(m.proc.heap_frags);
        }

    for (size_t form : {7, 8})
        for (Term x : values) {
            SCOPED_TRACE(testing::Message() << "form " << form << std::hex << " " << x);
            JitMachine m;
            m.regs.x_reg_array[0] = x;
            // The built-in addend is zero, so the plain product is the expected value. 3 gives the
            // small 3000009, while MAX_SMALL leaves the small range and must come back as a
            // bignum.
            Term want = qrts_mixed_times(&ref.p, x, factor);
            UWord got = s.run(form, m);
            EXPECT_TRUE(qrts_eq(got, want));
            EXPECT_EQ(is_small(got), is_small(want));
            free_message_buffer(m.proc.heap_frags);
        }
}

// Types from the module's table drop tests: each form computes right on
// values its types allow, and the listing names the form chosen.
TEST(MulDivBitwiseEmitters, TypesDropRedundantTests)
{
    const Uint16 bounded = DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER;
    // The position in this array is the type number given to typed_x, so entries must keep their
    // order. The range counts only where the flags in bounded are set.
    DruxFileType types[] = {
        {DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1},
        {DRUX_TYPE_INTEGER, bounded, 0, 100, 1},                      // 1: small, narrow, not negative
        {DRUX_TYPE_INTEGER, bounded, -100, 100, 1},                   // 2: small, narrow, either sign
        {DRUX_TYPE_INTEGER, bounded, MIN_SMALL, MAX_SMALL, 1},        // 3: small, full range
        {DRUX_TYPE_INTEGER | DRUX_TYPE_FLOAT, 0, 0, 0, 1},            // 4: a number
        {DRUX_TYPE_FLOAT, 0, 0, 0, 1},                                // 5: a float
        {DRUX_TYPE_INTEGER, bounded, 0, 40, 1},                       // 6: a small shift count
    };
    DruxFile file{};
    file.types.count = (Sint32)std::size(types);
    file.types.entries = types;

    // One operation on typed operands: form is text expected in its part of the listing, in_a and
    // in_b are the values put into X0 and X1. in_b goes unused when b is a constant.
    struct Case {
        Op op;
        ArgVal a, b;
        const char* form;
        Term in_a, in_b;
    };
    TestHeap heap(16);
    const Term flt = heap.flt(2.5);
    // The inputs must fit their declared types, because the code leaves out the tests for anything
    // else. Signs matter: 99 rem 8 is 99 masked with 7, which is 3, but the same mask on -99 gives
    // 5 where the remainder is -3. For the untested left shift the largest case, 100 bsl 40, stays
    // below 2^47 and so is small. MAX_SMALL times 16 does not fit and must take the path after the
    // failed test.
    const Case cases[] = {
        {Op::Times, typed_x(0, 1), immed(make_small(8)), "multiplication and addition without overflow check",
         make_small(100), 0},
        {Op::Times, typed_x(0, 2), typed_x(1, 2), "skipped test for small result", make_small(-100), make_small(99)},
        {Op::Times, typed_x(0, 3), immed(make_small(1)), "optimized multiplication by one", make_small(MIN_SMALL), 0},
        {Op::Times, typed_x(0, 3), immed(make_small(16)), "test whether the result fits in a small",
         make_small(MAX_SMALL), 0},
        {Op::Div, typed_x(0, 1), immed(make_small(4)), "skipped test for smalls operands and overflow", make_small(99),
         0},
        {Op::Div, typed_x(0, 2), immed(make_small(4)), "optimized div by replacing with right shift", make_small(-99),
         0},
        {Op::Rem, typed_x(0, 1), immed(make_small(8)), "optimized rem by replacing with masking", make_small(99), 0},
        {Op::Rem, typed_x(0, 2), immed(make_small(8)), "optimized rem by replacing with subtraction", make_small(-99),
         0},
        {Op::Band, typed_x(0, 3), immed(make_small(0xFF)), "skipped test for small operands since they are always small",
         make_small(-1), 0},
        {Op::Bxor, typed_x(0, 2), typed_x(1, 2), "skipped test for small operands because they are always small",
         make_small(-5), make_small(3)},
        {Op::Bnot, typed_x(0, 4), immed(0), "simplified test for small operand since it is a number", make_small(5), 0},
        {Op::Bnot, typed_x(0, 5), immed(0), "skipped box test since argument is always boxed", flt, 0},
        {Op::Bsr, typed_x(0, 3), immed(make_small(70)), "skipped test for small left operand because it is always small",
         make_small(MIN_SMALL), 0},
        {Op::Bsl, typed_x(0, 1), typed_x(1, 6), "skipped tests because operands and result are always small",
         make_small(100), make_small(40)},
        {Op::Bsl, typed_x(0, 4), immed(make_small(3)), "simplified test for small operand since it is a number",
         make_small(-3), 0},
    };

    ScratchDirectory dir;
    // Switched on before the module is made and off once its code is generated, so the dump covers
    // this module; its file carries the module name given in Snippets.
    drux_jit_set_asm_dump(true);
    std::string listing;
    {
        Snippets s(&file);
        for (const Case& c : cases) {
            // Marks the start of each case in the listing and so must be emitted before the case's
            // code; part i of the split listing then belongs to case i.
            s.t.comment("case");
            s.add(c.op, 2, c.a, c.b, x_reg(2));
        }
        s.generate();
        drux_jit_set_asm_dump(false);
        listing = read_file("muldiv.asm");

        TestProcess ref;
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            SCOPED_TRACE(testing::Message() << "case " << i);
            // A constant operand has its term in the ArgVal itself, while a register operand has
            // it in in_b.
            Term b = c.b.isRegister() ? c.in_b : c.b.value;
            check(s, i, x_reg(0), c.b.isRegister() ? x_reg(1) : ArgVal(ArgValKind::Word, 0), c.in_a, c.in_b,
                  reference(&ref.p, c.op, c.in_a, b));
        }
    }

    std::vector<std::string> parts = listing_cases(listing);
    // Must hold before the loop, which uses the number of a part as an index into cases.
    ASSERT_EQ(parts.size(), std::size(cases));
    // The right result alone would not show that a type was used, since a general form computes it
    // too; the text in the listing shows which form was chosen.
    for (size_t i = 0; i < parts.size(); i++)
        EXPECT_NE(parts[i].find(cases[i].form), std::string::npos) << cases[i].form << "\nin\n" << parts[i];
}

}  // namespace
