// The scheduler loop of generated code: a scheduler thread entering it runs
// the processes the scheduler hands out, each switched in with its argument
// registers and reductions and switched out through the loop's inner labels.
//
// The scheduler is the test scheduler of tests/support/schedule_script.h.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/mem/qrts_alloc.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/schedule_script.h"

using namespace asmjit;

namespace {

Term small(Sint v) { return make_small(v); }

// Function k of the module: its information block at label 2k + 1 and its
// entry at label 2k + 2.
void emit_function_head(TestAssembler& t, int k, const char* name, int arity)
{
    const ArgVal first[] = {ArgVal(ArgValKind::Label, 2 * k + 1), word(8)};
    const ArgVal second[] = {ArgVal(ArgValKind::Label, 2 * k + 2), word(8)};
    const ArgVal info[] = {word(2 * k + 1), immed(am_atom_put("loop", 4)),
                           immed(am_atom_put(name, (Sint)strlen(name))), word(arity)};
    t.emit(DRUX_OP_aligned_label_Lt, first);
    t.emit(DRUX_OP_i_func_info_IaaI, info);
    t.emit(DRUX_OP_aligned_label_Lt, second);
}

// Switches out at the function's own entry, arity and MFA read from its
// information block.
void switch_out_at_entry(TestAssembler& t, int k)
{
    t.a.adr(t.CARG3, t.rawLabels.at(2 * k + 2));
    t.branch_to_fragment(DruxGlobalLabel::context_switch);
}

const QrtsCodeMFA_* mfa_of(QrtsCodePtr entry) { return (const QrtsCodeMFA_*)entry - 1; }

// Two processes take turns, each charged what it used; a process whose
// function has more arguments than the six default slots gets an argument
// array of its own, which keeps its registers across the next switch; an
// exiting process is sent to process exit without its registers saved; one
// that leaves through do_schedule keeps the resume state it had.
TEST(ProcessMain, SwitchesBetweenProcesses)
{
    TestAssembler t("loop", 9, 4, nullptr, drux_global_assembler);

    // f/2: X0 += 1, X1 += 2, uses 7 reductions.
    emit_function_head(t, 0, "f", 2);
    t.a.add(t.XREG[0], t.XREG[0], 16);
    t.a.add(t.XREG[1], t.XREG[1], 32);
    t.a.sub(t.REDS_LEFT, t.REDS_LEFT, 7);
    switch_out_at_entry(t, 0);

    // g/8: X0 += 1, X6 = X7, X7 = X0; uses 11 reductions.
    emit_function_head(t, 1, "g", 8);
    t.a.add(t.XREG[0], t.XREG[0], 16);
    t.a.ldr(t.SCRATCH1, t.getXRef(7));
    t.a.str(t.SCRATCH1, t.getXRef(6));
    t.a.str(t.XREG[0], t.getXRef(7));
    t.a.sub(t.REDS_LEFT, t.REDS_LEFT, 11);
    switch_out_at_entry(t, 1);

    // h/1: X0 += 1, uses 3 reductions (run by an exiting process).
    emit_function_head(t, 2, "h", 1);
    t.a.add(t.XREG[0], t.XREG[0], 16);
    t.a.sub(t.REDS_LEFT, t.REDS_LEFT, 3);
    switch_out_at_entry(t, 2);

    // k/1: X0 += 1, uses 5 reductions, leaves through do_schedule.
    emit_function_head(t, 3, "k", 1);
    t.a.add(t.XREG[0], t.XREG[0], 16);
    t.a.sub(t.REDS_LEFT, t.REDS_LEFT, 5);
    t.branch_to_fragment(DruxGlobalLabel::do_schedule);

    t.generate_functions(4);
    ASSERT_EQ(t.errors, 0) << t.last_error;
    QrtsCodePtr f = t.getCode(2), g = t.getCode(4), h = t.getCode(6), k = t.getCode(8);

    ScriptProcess a(f, {small(10), small(20)});
    ScriptProcess b(g, {small(100)});  // started with one argument
    ScriptProcess c(h, {small(5)}, QRTS_PSFLG_EXITING);
    ScriptProcess d(k, {small(50)});
    QrtsSchedulerData* esdp = new QrtsSchedulerData{};
    run_schedule_script(process_main, esdp, {&a.p, &b.p, &a.p, &b.p, &c.p, &d.p});
    delete esdp;

    expect_schedule_calls(
        {{nullptr, 0}, {&a.p, 7}, {&b.p, 11}, {&a.p, 7}, {&b.p, 11}, {&c.p, 3}, {&d.p, 5}});

    EXPECT_EQ(a.p.pc, f);
    EXPECT_EQ(a.p.current_mfa, mfa_of(f));
    EXPECT_EQ(a.p.live_args, 2);
    EXPECT_EQ(a.p.arg_regs, a.p.default_arg_regs);
    EXPECT_EQ(a.p.arg_regs[0], small(12));
    EXPECT_EQ(a.p.arg_regs[1], small(24));

    EXPECT_EQ(b.p.current_mfa, mfa_of(g));
    EXPECT_EQ(b.p.live_args, 8);
    EXPECT_NE(b.p.arg_regs, b.p.default_arg_regs);
    EXPECT_EQ(b.p.arg_capacity, 8);
    EXPECT_EQ(b.p.arg_regs[0], small(102));
    EXPECT_EQ(b.p.arg_regs[6], small(101)) << "X7 of the first turn came back in";
    EXPECT_EQ(b.p.arg_regs[7], small(102));

    EXPECT_EQ(c.p.pc, drux_shared_code.exit);
    EXPECT_EQ(c.p.live_args, 0);
    EXPECT_EQ(c.p.current_mfa, nullptr);
    EXPECT_EQ(c.p.arg_regs[0], small(5)) << "an exiting process's registers are not saved";

    EXPECT_EQ(d.p.pc, k);
    EXPECT_EQ(d.p.live_args, 1);
    EXPECT_EQ(d.p.arg_regs[0], small(50)) << "do_schedule saves nothing";
}

}  // namespace
