// Calls of guard and operator BIFs run as generated code: the arguments
// reach the BIF through the X array whatever registers they come from, the
// result lands in the destination, a guard failure takes the fail label,
// and the reductions the BIF used and the X registers held in registers a
// native call clobbers come back intact.
#include "drux/bif/qrts_bif.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/num/qrts_arith.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "tests/drux/jit/jit_test_support.h"

using namespace asmjit;

namespace {

constexpr UWord FAILED = 0xFA11;

ArgWord bif(QrtsBifFunction f) { return ArgWord(word((UWord)f)); }
Term* x(JitMachine& m) { return m.regs.x_reg_array; }

// A BIF of three small integers, a + 10b + 100c, that uses 7 reductions and
// clobbers the registers holding X4 and X5; badarg otherwise.
Term digits_3(process* p, Term* args, QrtsCodePtr)
{
    asm volatile("mov x15, #0\n\tmov x16, #0" ::: "x15", "x16");
    for (int i = 0; i < 3; i++)
        if (!is_small(args[i])) {
            p->fail_reason = QRTS_FREASON_BADARG;
            return THE_NON_VALUE;
        }
    p->reds_left -= 7;
    return make_small(signed_val(args[0]) + 10 * signed_val(args[1]) + 100 * signed_val(args[2]));
}

struct BifModule {
    TestAssembler t{"bifs", 2, 0, nullptr, test_global_assembler()};
    std::vector<Label> entries;
    void add(const std::function<void(TestAssembler&)>& emit)
    {
        entries.push_back(t.begin_snippet());
        emit(t);
        t.a.mov(t.CARG1, t.XREG[0]);
        t.end_snippet();
    }
    void generate()
    {
        t.generate_with_fail_exit(FAILED);
        ASSERT_EQ(t.errors, 0) << t.last_error;
    }
};

TEST(BifEmitters, ArgumentsResultsAndGuardFailures)
{
    BifModule mod;
    // Arguments from machine registers, memory X and Y registers and an
    // immediate; results to X0.
    mod.add([](TestAssembler& t) {
        t.emit_i_bif3(x_reg(1), x_reg(2), x_reg(3), label(1), bif(digits_3), x_reg(0));
    });
    mod.add([](TestAssembler& t) {
        t.emit_i_bif3(y_reg(0), x_reg(7), immed(make_small(9)), label(1), bif(digits_3), x_reg(0));
    });
    mod.add([](TestAssembler& t) { t.emit_i_bif3(x_reg(1), x_reg(2), x_reg(3), label(0), bif(digits_3), x_reg(0)); });
    mod.add([](TestAssembler& t) { t.emit_i_bif1(x_reg(1), label(1), bif(sminus_1), x_reg(0)); });
    mod.add([](TestAssembler& t) { t.emit_i_bif2(x_reg(1), x_reg(2), label(0), bif(splus_2), x_reg(0)); });
    mod.add([](TestAssembler& t) { t.emit_nofail_bif1(x_reg(1), bif(sminus_1), x_reg(0)); });
    mod.add([](TestAssembler& t) { t.emit_nofail_bif2(y_reg(0), x_reg(7), bif(splus_2), x_reg(0)); });
    mod.generate();

    const Term atom = am_true;
    struct Case {
        size_t snippet;
        Term x1, x2, x3, y0, x7;
        UWord want;
        Sint reds_used;
    };
    const Case cases[] = {
        {0, make_small(1), make_small(2), make_small(3), 0, 0, make_small(321), 7},
        {0, make_small(1), atom, make_small(3), 0, 0, FAILED, 0},
        {1, 0, 0, 0, make_small(4), make_small(5), make_small(954), 7},
        {1, 0, 0, 0, make_small(4), atom, FAILED, 0},
        {2, make_small(7), make_small(0), make_small(1), 0, 0, make_small(107), 7},
        {3, make_small(7), 0, 0, 0, 0, make_small(-7), 0},
        {3, atom, 0, 0, 0, 0, FAILED, 0},
        {4, make_small(MAX_SMALL), make_small(1), 0, 0, 0, 0, 0},  // a bignum
        {5, make_small(-8), 0, 0, 0, 0, make_small(8), 0},
        {6, 0, 0, 0, make_small(2), make_small(3), make_small(5), 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i);
        JitMachine m;
        m.proc.reds_left = 1000;
        x(m)[1] = c.x1;
        x(m)[2] = c.x2;
        x(m)[3] = c.x3;
        x(m)[4] = am_false;
        x(m)[5] = am_undefined;
        x(m)[7] = c.x7;
        m.stack[0] = c.y0;
        UWord got = mod.t.run(mod.entries[c.snippet], m);
        if (c.want == 0) {
            EXPECT_TRUE(is_big(got));
        } else {
            EXPECT_EQ(got, c.want);
        }
        if (c.want == FAILED) {  // left as the BIF set it
            EXPECT_EQ(m.proc.fail_reason, c.snippet == 3 ? (Uint)QRTS_FREASON_BADARITH : (Uint)QRTS_FREASON_BADARG);
        }
        EXPECT_EQ(m.proc.reds_left, 1000 - c.reds_used);
        EXPECT_EQ(x(m)[4], am_false);
        EXPECT_EQ(x(m)[5], am_undefined);
        free_message_buffer(m.proc.heap_frags);
    }
}

TEST(BifEmitters, GuardBifsAreNamedByTheirExports)
{
    const QrtsCodeMFA_* plus = ubif2mfa(splus_2);
    EXPECT_EQ(plus->module, am_quimbo);
    EXPECT_EQ(plus->function, am_plus);
    EXPECT_EQ(plus->arity, 2u);
    const QrtsCodeMFA_* negate = ubif2mfa(sminus_1);
    EXPECT_EQ(negate->function, am_minus);
    EXPECT_EQ(negate->arity, 1u);
    EXPECT_DEATH(ubif2mfa(digits_3), "bad u bif");

    // Every guard row, built or not, is found as itself.
    for (int i = 0; i < QRTS_BIF_SIZE; i++) {
        if (bif_table[i].kind != BIF_KIND_GUARD)
            continue;
        const QrtsCodeMFA_* mfa = ubif2mfa(bif_table[i].f);
        EXPECT_EQ(mfa, &bif_trap_exports__[i].info) << i;
        EXPECT_EQ(mfa->function, bif_table[i].name) << i;
        EXPECT_EQ(mfa->arity, bif_table[i].arity) << i;
    }
}

// The loader never produces call_bif; code that reaches it stops loudly.
TEST(BifEmittersDeathTest, CallBifNeverRuns)
{
    EXPECT_DEATH(
        {
            BifModule mod;
            mod.add([](TestAssembler& t) { t.emit_call_bif(bif(splus_2)); });
            mod.generate();
            JitMachine m;
            mod.t.run(mod.entries[0], m);
        },
        "NYI: emit_call_bif");
}

}  // namespace
