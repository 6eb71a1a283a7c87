// The additive emitters run as generated code: every pair of a table of
// operands (smalls at and around the edges of the small range, bignums, a
// float, non-numbers) goes through addition, subtraction and negation in
// guard and body form, with operands in machine, memory X and Y registers,
// and must give what the term layer's arithmetic gives. Typed operands get
// the shorter forms their types allow, and must still compute right.
#include <vector>

#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/term_support.h"

using namespace asmjit;

namespace {

constexpr UWord FAILED = 0xFA11;

enum class Op { Plus, Minus, Negate };

void emit_op(TestAssembler& t, Op op, bool guard, UWord live, ArgVal a, ArgVal b, ArgVal dst)
{
    ArgVal fail = label(guard ? 1 : 0);
    switch (op) {
    case Op::Plus:
        t.emit_i_plus(fail, w(live), a, b, dst);
        break;
    case Op::Minus:
        t.emit_i_minus(fail, w(live), a, b, dst);
        break;
    case Op::Negate:
        t.emit_i_unary_minus(fail, w(live), a, dst);
        break;
    }
    answer_from(t, dst);
}

// A module of snippets whose guard failures all end at label 1, answering
// FAILED.
struct ArithModule : SnippetModule {
    explicit ArithModule(const DruxFile* file = nullptr) : SnippetModule("arith", file) {}
    size_t add(Op op, bool guard, UWord live, ArgVal a, ArgVal b, ArgVal dst)
    {
        return SnippetModule::add([&] { emit_op(t, op, guard, live, a, b, dst); });
    }
    void generate() { SnippetModule::generate(FAILED); }
    // Runs snippet i with the operands in the given slots (a null second
    // slot: one operand).
    UWord run(size_t i, Term* slots[2], Term a, Term b, JitMachine& m)
    {
        *slots[0] = a;
        if (slots[1])
            *slots[1] = b;
        return SnippetModule::run(i, m);
    }
};

Term* x(JitMachine& m) { return m.regs.x_reg_array; }

// Where the snippet finds operand register r.
Term* slot_of(JitMachine& m, const ArgVal& r)
{
    return r.isYRegister() ? &m.stack[r.regNumber()] : &x(m)[r.regNumber()];
}

// A snippet's answer against the term layer's result (THE_NON_VALUE: the
// guard fails), small exactly when the term layer's is.
void expect_term_layer_result(UWord got, Term want)
{
    if (want == THE_NON_VALUE) {
        EXPECT_EQ(got, FAILED);
        return;
    }
    ASSERT_NE(got, FAILED);
    EXPECT_TRUE(eq(got, want));
    EXPECT_EQ(is_small(got), is_small(want));
}

// Smalls at and around the edges of the small range, bignums, a float and
// non-numbers.
std::vector<Term> edge_operands(TestHeap& heap)
{
    return {
        make_small(0),
        make_small(1),
        make_small(-1),
        make_small(255),
        make_small(256),
        make_small(MAX_SMALL),
        make_small(MAX_SMALL - 255),
        make_small(MIN_SMALL),
        make_small(MIN_SMALL + 1),
        heap.bignum((Uint)1 << 59),            // MAX_SMALL + 1
        heap.bignum((Uint)1 << 59, true),     // MIN_SMALL, as a bignum that is not normalised
        heap.bignum(((Uint)1 << 59) + 1, true),  // MIN_SMALL - 1
        heap.bignum(~(Uint)0),
        heap.flt(1.5),
        am_atom_put("a", 1),
        NIL,
    };
}

Term reference(process* p, Op op, Term a, Term b)
{
    switch (op) {
    case Op::Plus:
        return qrts_mixed_plus(p, a, b);
    case Op::Minus:
        return qrts_mixed_minus(p, a, b);
    default:
        return qrts_unary_minus(p, a);
    }
}

TEST(ArithEmitters, AgreeWithTheTermLayerOnEveryPair)
{
    TestHeap heap(64);
    const std::vector<Term> operands = edge_operands(heap);

    ArithModule s;
    struct Snippet {
        Op op;
        bool guard;
        const OperandForm* form;
    };
    std::vector<Snippet> snippets;
    for (const OperandForm& f : operand_forms())
        for (Op op : {Op::Plus, Op::Minus, Op::Negate})
            for (bool guard : {true, false}) {
                s.add(op, guard, 4, f.a, f.b, f.dst);
                snippets.push_back({op, guard, &f});
            }
    s.generate();

    TestProcess ref;
    for (size_t i = 0; i < snippets.size(); i++) {
        const Snippet& sn = snippets[i];
        for (Term a : operands)
            for (Term b : operands) {
                if (sn.op == Op::Negate && b != operands[0])
                    continue;
                bool same = sn.form->a == sn.form->b;
                if (same && a != b)
                    continue;
                Term want = reference(&ref.p, sn.op, a, same ? a : b);
                // A body failure raises; raising is covered where it is built.
                if (!sn.guard && want == THE_NON_VALUE)
                    continue;
                JitMachine m;
                Term* slots[2] = {slot_of(m, sn.form->a),
                                  sn.op == Op::Negate || same ? nullptr : slot_of(m, sn.form->b)};
                UWord got = s.run(i, slots, a, b, m);
                SCOPED_TRACE(testing::Message() << "snippet " << i << " a=" << std::hex << a << " b=" << b);
                expect_term_layer_result(got, want);
                free_message_buffer(m.proc.heap_frags);
            }
    }
}

// A constant in the instruction (0, 1 and the largest immediate, 255),
// added to and subtracted from every operand in place, into another machine
// register, from a Y slot and between memory X registers, in guard and body
// form: the results of the term layer's arithmetic.
TEST(ArithEmitters, ConstantsAgreeWithTheTermLayer)
{
    TestHeap heap(64);
    const std::vector<Term> operands = edge_operands(heap);
    const struct {
        ArgVal a, dst;
    } forms[] = {{x_reg(0), x_reg(0)}, {x_reg(0), x_reg(1)}, {y_reg(0), x_reg(2)}, {x_reg(6), x_reg(7)}};

    ArithModule s;
    struct Snippet {
        Op op;
        bool guard;
        ArgVal a;
        Term c;
    };
    std::vector<Snippet> snippets;
    for (const auto& f : forms)
        for (Sint c : {0, 1, 255})
            for (Op op : {Op::Plus, Op::Minus})
                for (bool guard : {true, false}) {
                    s.add(op, guard, 4, f.a, immed(make_small(c)), f.dst);
                    snippets.push_back({op, guard, f.a, make_small(c)});
                }
    s.generate();

    TestProcess ref;
    for (size_t i = 0; i < snippets.size(); i++) {
        const Snippet& sn = snippets[i];
        for (Term a : operands) {
            Term want = reference(&ref.p, sn.op, a, sn.c);
            if (!sn.guard && want == THE_NON_VALUE)
                continue;
            JitMachine m;
            Term* slots[2] = {slot_of(m, sn.a), nullptr};
            UWord got = s.run(i, slots, a, NIL, m);
            SCOPED_TRACE(testing::Message() << "snippet " << i << " a=" << std::hex << a);
            expect_term_layer_result(got, want);
            free_message_buffer(m.proc.heap_frags);
        }
    }
}

// X4 and X5 are in registers a call may clobber: they are saved around the
// slow path exactly when live.
TEST(ArithEmitters, LiveHighRegistersSurviveTheSlowPath)
{
    ArithModule s;
    for (UWord live : {4, 5, 6, 7})
        s.add(Op::Plus, true, live, x_reg(0), x_reg(1), x_reg(2));
    s.generate();
    for (size_t i = 0; i < 4; i++) {
        UWord live = 4 + i;
        JitMachine m;
        x(m)[4] = am_true;
        x(m)[5] = am_false;
        Term* slots[2] = {&x(m)[0], &x(m)[1]};
        UWord got = s.run(i, slots, make_small(MAX_SMALL), make_small(1), m);
        EXPECT_TRUE(is_big(got));
        if (live >= 5) {
            EXPECT_EQ(x(m)[4], am_true) << live;
        }
        if (live >= 6) {
            EXPECT_EQ(x(m)[5], am_false) << live;
        }
        free_message_buffer(m.proc.heap_frags);
    }
}

// Types from the module's table drop tests: each form computes right on
// values its types allow, and the listing names the form chosen.
TEST(ArithEmitters, TypesDropRedundantTests)
{
    const Sint64 MAX64 = INT64_MAX;
    const Uint16 bounded = DRUX_TYPE_FLAG_LOWER | DRUX_TYPE_FLAG_UPPER;
    DruxFileType types[] = {
        {DRUX_TYPE_ANY, 0, DRUX_TYPE_MIN_DEFAULT, DRUX_TYPE_MAX_DEFAULT, 1},
        {DRUX_TYPE_INTEGER, bounded, 0, 100, 1},                          // 1: small, narrow
        {DRUX_TYPE_INTEGER, bounded, MIN_SMALL, MAX_SMALL, 1},            // 2: small, full range
        {DRUX_TYPE_INTEGER, bounded, 0, MAX64, 1},                        // 3: not always small
        {DRUX_TYPE_INTEGER | DRUX_TYPE_TUPLE, bounded, 0, 10, 1},         // 4: integer or boxed
        {DRUX_TYPE_INTEGER, bounded, MIN_SMALL + 1, MAX_SMALL, 1},        // 5: negation stays small
    };
    DruxFile file{};
    file.types.count = (Sint32)std::size(types);
    file.types.entries = types;

    struct Case {
        Op op;
        ArgVal a, b;
        const char* form;
        Term in_a, in_b, want;  // want FAILED: the guard fails
    };
    TestHeap heap(16);
    const Term tuple = heap.tuple({am_true});
    const Case cases[] = {
        {Op::Plus, typed_x(0, 1), immed(make_small(5)), "add small constant without overflow check", make_small(100),
         0, make_small(105)},
        {Op::Minus, typed_x(0, 1), immed(make_small(5)), "subtract small constant without overflow check",
         make_small(0), 0, make_small(-5)},
        {Op::Plus, typed_x(0, 1), typed_x(1, 1), "addition without overflow check", make_small(100), make_small(7),
         make_small(107)},
        {Op::Minus, typed_x(0, 1), typed_x(1, 1), "subtraction without overflow check", make_small(3),
         make_small(100), make_small(-97)},
        {Op::Plus, typed_x(0, 2), immed(make_small(255)), "test for not overflow and small operands",
         make_small(MAX_SMALL), 0, 0},
        {Op::Plus, typed_x(0, 3), typed_x(1, 3), "test for not overflow and small operands", make_small(MAX_SMALL),
         make_small(MAX_SMALL), 0},
        {Op::Plus, typed_x(0, 4), immed(make_small(1)), "simplified test for small operand since other types are boxed",
         make_small(3), 0, make_small(4)},
        {Op::Plus, typed_x(0, 4), immed(make_small(1)), "simplified test for small operand since other types are boxed",
         tuple, 0, FAILED},
        {Op::Minus, typed_x(0, 4), typed_x(1, 4), "simplified test for small operands since other types are boxed",
         make_small(3), tuple, FAILED},
        {Op::Plus, typed_x(0, 1), typed_x(1, 4), "skipped overflow test because the result is always small",
         make_small(3), make_small(4), make_small(7)},
        {Op::Negate, typed_x(0, 5), immed(0), "no overflow test because result is always small", make_small(MAX_SMALL),
         0, make_small(-MAX_SMALL)},
        {Op::Negate, typed_x(0, 2), immed(0), "", make_small(MIN_SMALL), 0, 0},
    };

    ScratchDirectory dir;
    drux_jit_set_asm_dump(true);
    std::string listing;
    {
        ArithModule s(&file);
        for (const Case& c : cases) {
            s.t.comment("case");
            s.add(c.op, true, 2, c.a, c.b, x_reg(2));
        }
        s.generate();
        drux_jit_set_asm_dump(false);
        listing = read_file("arith.asm");

        TestProcess ref;
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            SCOPED_TRACE(testing::Message() << "case " << i);
            JitMachine m;
            Term* slots[2] = {&x(m)[0], c.b.isRegister() ? &x(m)[1] : nullptr};
            UWord got = s.run(i, slots, c.in_a, c.in_b, m);
            Term want = c.want ? c.want : reference(&ref.p, c.op, c.in_a, c.b.isRegister() ? c.in_b : c.b.value);
            if (want == FAILED) {
                EXPECT_EQ(got, FAILED);
            } else {
                ASSERT_NE(got, FAILED);
                EXPECT_TRUE(eq(got, want));
            }
            free_message_buffer(m.proc.heap_frags);
        }
    }

    // Each case's own part of the listing holds its form.
    std::vector<std::string> parts = listing_cases(listing);
    ASSERT_EQ(parts.size(), std::size(cases));
    for (size_t i = 0; i < parts.size(); i++)
        EXPECT_NE(parts[i].find(cases[i].form), std::string::npos) << cases[i].form << "\nin\n" << parts[i];
    // The always-small operand whose lower bound is MIN_SMALL keeps the
    // overflow test; bounds near the 64-bit limits prove nothing.
    size_t last = listing.rfind("# case");
    EXPECT_EQ(listing.find("no overflow test", last), std::string::npos);
    EXPECT_NE(listing.substr(last).find("ccmp"), std::string::npos);
}

}  // namespace
