// Rescheduled and dirty BIF execution through the native-function record: a
// call rescheduled onto a normal scheduler ends, fails or traps through
// schedule_bif_callback; a dirty call runs on a shadow process and its
// value, failure or trap comes back through the record's callbacks, with
// the heap merged back; a dirty row's wrapper sends its call to a dirty
// scheduler.
#include <gtest/gtest.h>

#include "drux/bif/qrts_bif_dirty.h"
#include "drux/code/drux_ops.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/term/qrts_term_build.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"

namespace {

const byte caller_code[8] = {};
const QrtsCodePtr CALL_I = caller_code;      // the calling instruction
const QrtsCodePtr TRAP_TO = caller_code + 4;  // where a BIF traps to
const QrtsCodeMFA_ CALLER_MFA = {am_quimbo, am_apply, 2};
const QrtsCodeMFA_ BIF_MFA = {am_quimbo, am_display_string, 2};

// The work function of the tests: what it does is chosen per case.
enum class Outcome { Value, Fail, Trap, Again };
Outcome outcome;
process* ran_on;
Term work(process* p, Term* args, QrtsCodePtr I)
{
    ran_on = p;
    switch (outcome) {
    case Outcome::Value: {
        // Built on the heap it runs on: a fragment when it is short.
        Term* hp = qrts_halloc(p, 3, 0);
        return qrts_bld_tuple(&hp, nullptr, 2, args[0], args[1]);
    }
    case Outcome::Fail:
        p->fail_reason = QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE;
        p->fvalue = am_badopt;
        return THE_NON_VALUE;
    case Outcome::Trap:
        p->pc = TRAP_TO;
        p->live_args = 1;
        p->fail_reason = QRTS_FREASON_TRAP;
        args[0] = make_small(99);
        return THE_NON_VALUE;
    case Outcome::Again:
        return qrts_schedule_bif(p, args, I, nullptr, work, QRTS_SCHED_TYPE_NORMAL, am_quimbo, am_display_string,
                                 2);
    }
    return THE_NON_VALUE;
}

class DirtyBif : public ::testing::Test {
protected:
    DirtyBif()
    {
        tp.p.sched_data = &sched.data;
        tp.p.current_mfa = &CALLER_MFA;
        tp.p.reds_left = 500;
        x()[0] = make_small(1);
        x()[1] = make_small(2);
        qrts_init_bif_exports(bif_table, QRTS_BIF_SIZE, bif_trap_exports__);
    }
    ~DirtyBif() override
    {
        qrts_destroy_nfunc(&tp.p);
        qrts_free(QRTS_ALC_T_PROCESS_SPECIFIC_DATA, (void*)qthr_atomic_read(&tp.p.proc_data));
    }
    Term* x() { return sched.regs.x_reg_array; }
    QrtsNativeFunc* nep() { return qrts_proc_nfunc(&tp.p); }
    // Runs the armed record's trampoline as generated code would.
    Term run_trampoline(process* p) { return nep()->trampoline.dfunc(p, x(), p->pc); }

    TestScheduler sched{1};
    TestProcess tp{4};
};

TEST_F(DirtyBif, ARescheduledCallYieldsThenEnds)
{
    struct Case {
        Outcome outcome;
        bool value;
        Uint reason;       // after the callback, when no value
        bool record_free;  // after the callback
    } cases[] = {
        {Outcome::Value, true, 0, true},
        {Outcome::Fail, false, QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE | QRTS_FREASON_F_RESTORE_NFUNC, false},
        {Outcome::Trap, false, QRTS_FREASON_TRAP, true},
        {Outcome::Again, false, QRTS_FREASON_TRAP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.outcome);
        outcome = c.outcome;
        tp.p.current_mfa = &CALLER_MFA;
        tp.p.reds_left = 500;
        sched.data.virtual_reds = 0;
        x()[0] = make_small(1);
        EXPECT_EQ(qrts_schedule_bif(&tp.p, x(), CALL_I, &BIF_MFA, work, QRTS_SCHED_TYPE_NORMAL, THE_NON_VALUE,
                                    THE_NON_VALUE, -1),
                  THE_NON_VALUE);
        // Armed: the process yields and continues at the trampoline.
        EXPECT_EQ(tp.p.fail_reason, (Uint)QRTS_FREASON_TRAP);
        EXPECT_EQ(tp.p.reds_left, 0);
        EXPECT_EQ(sched.data.virtual_reds, 500);
        ASSERT_NE(nep(), nullptr);
        EXPECT_EQ(tp.p.pc, (QrtsCodePtr)&nep()->trampoline.op);
        EXPECT_EQ(nep()->trampoline.op, (UWord)DRUX_OP_call_bif_W);
        EXPECT_EQ(nep()->trampoline.mfa.function, am_display_string);
        EXPECT_EQ(tp.p.live_args, 2);
        EXPECT_EQ(nep()->saved_argc, 2);
        EXPECT_EQ(nep()->saved_current, &CALLER_MFA);
        EXPECT_EQ(nep()->saved_pc, CALL_I);
        EXPECT_EQ(nep()->saved_mfa, &BIF_MFA);
        EXPECT_EQ(nep()->argv[0], make_small(1));
        EXPECT_EQ((Uint32)qthr_atomic32_read(&tp.p.state) & (QRTS_PSFLG_DIRTY_CPU_PROC | QRTS_PSFLG_DIRTY_IO_PROC), 0u);

        tp.p.current_mfa = &nep()->trampoline.mfa;
        Term r = run_trampoline(&tp.p);
        EXPECT_EQ(r != THE_NON_VALUE, c.value);
        if (c.value) {
            EXPECT_EQ(tuple_val(r)[1], make_small(1));
        } else {
            EXPECT_EQ(tp.p.fail_reason, c.reason);
        }
        EXPECT_EQ(nep()->saved_argc < 0, c.record_free);
        if (c.record_free) {
            EXPECT_EQ(tp.p.current_mfa, &CALLER_MFA);
        }
        nep()->saved_argc = -1;
    }
}

TEST_F(DirtyBif, DirtyCallsHandTheirOutcomeBack)
{
    TestProcess shadow_tp;
    process& shadow = shadow_tp.p;
    shadow.fixed_flags = QRTS_PROC_FIXED_DIRTY_SHADOW;
    TestScheduler dirty(2);
    dirty.data.type = QRTS_SCHED_TYPE_DIRTY_CPU;
    dirty.data.shadow_process = &shadow;
    shadow.sched_data = &dirty.data;

    struct Case {
        Outcome outcome;
        bool exiting;
        Term callback_result;  // THE_NON_VALUE: none
        Uint reason;           // then, after the callback
    } cases[] = {
        {Outcome::Value, false, am_true, 0},
        {Outcome::Fail, false, THE_NON_VALUE, QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE | QRTS_FREASON_F_RESTORE_NFUNC},
        {Outcome::Trap, false, THE_NON_VALUE, QRTS_FREASON_TRAP},
        {Outcome::Value, true, THE_NON_VALUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.outcome * 2 + c.exiting);
        outcome = c.outcome;
        tp.p.current_mfa = &CALLER_MFA;
        qthr_atomic32_set(&tp.p.state, (Sint32)(0));
        x()[0] = make_small(1);
        ASSERT_EQ(qrts_schedule_bif(&tp.p, x(), CALL_I, &BIF_MFA, work, QRTS_SCHED_TYPE_DIRTY_CPU, THE_NON_VALUE,
                                    THE_NON_VALUE, -1),
                  THE_NON_VALUE);
        EXPECT_EQ((Uint32)qthr_atomic32_read(&tp.p.state), (Uint32)QRTS_PSFLG_DIRTY_CPU_PROC);
        EXPECT_EQ(nep()->trampoline.dfunc, work);

        // The dirty scheduler's turn: the heap has no room, so a value is
        // built in a fragment of the shadow that ends on the real process.
        if (c.exiting)
            qthr_atomic32_set(&tp.p.state, (Sint32)(QRTS_PSFLG_EXITING));
        // The dirty scheduler runs on X registers of its own: the process's
        // live registers go there and come back afterwards.
        Uint frag_words = tp.p.heap_frag_words;
        QrtsCodePtr I = tp.p.pc;
        Term* dx = dirty.regs.x_reg_array;
        std::copy(x(), x() + tp.p.live_args, dx);
        int exiting = qrts_call_dirty_bif(&dirty.data, &tp.p, I, dx);
        std::copy(dx, dx + tp.p.live_args, x());
        EXPECT_EQ(exiting, c.exiting);
        EXPECT_EQ(ran_on, &shadow);
        EXPECT_EQ((Uint32)qthr_atomic32_read(&tp.p.state) & QRTS_PSFLG_DIRTY_CPU_PROC, 0u);
        EXPECT_EQ(shadow.heap_frags, nullptr);
        if (c.outcome == Outcome::Value) {
            EXPECT_EQ(tp.p.heap_frag_words, frag_words + 3);
        }
        if (c.exiting) {
            nep()->saved_argc = -1;
            continue;
        }

        // Back on a normal scheduler: the callback the record now runs.
        EXPECT_EQ(tp.p.fail_reason, (Uint)QRTS_FREASON_TRAP);
        EXPECT_EQ(tp.p.pc, (QrtsCodePtr)&nep()->trampoline.op);
        tp.p.current_mfa = &nep()->trampoline.mfa;
        Term r = run_trampoline(&tp.p);
        if (c.outcome == Outcome::Value) {
            ASSERT_NE(r, THE_NON_VALUE);
            EXPECT_EQ(tuple_val(r)[2], make_small(2));
            EXPECT_EQ(tp.p.current_mfa, &CALLER_MFA);
            EXPECT_LT(nep()->saved_argc, 0);
        } else {
            EXPECT_EQ(r, THE_NON_VALUE);
            EXPECT_EQ(tp.p.fail_reason, c.reason);
        }
        if (c.outcome == Outcome::Fail) {
            EXPECT_EQ(tp.p.fvalue, am_badopt);
            EXPECT_EQ(nep()->saved_argc, 2);  // restored by the exception handler
            nep()->saved_argc = -1;
        }
        if (c.outcome == Outcome::Trap) {
            EXPECT_EQ(tp.p.pc, TRAP_TO);
            EXPECT_EQ(x()[0], make_small(99));
            EXPECT_EQ(tp.p.current_mfa, &CALLER_MFA);
        }
    }
}

TEST_F(DirtyBif, DirtyRowsMoveToADirtyScheduler)
{
    struct Case {
        QrtsBifIndex row;
        Uint32 flag;
    } cases[] = {
        {BIF_quimbo_display_string_2, QRTS_PSFLG_DIRTY_CPU_PROC},
        {BIF_qrts_debug_dirty_io_2, QRTS_PSFLG_DIRTY_IO_PROC},
        {BIF_qrts_debug_lcnt_clear_0, QRTS_PSFLG_DIRTY_CPU_PROC},
    };
    for (const Case& c : cases) {
        qthr_atomic32_set(&tp.p.state, (Sint32)(QRTS_PSFLG_DIRTY_IO_PROC | QRTS_PSFLG_DIRTY_CPU_PROC));
        EXPECT_EQ(bif_table[c.row].f(&tp.p, x(), CALL_I), THE_NON_VALUE);
        EXPECT_EQ((Uint32)qthr_atomic32_read(&tp.p.state), c.flag);
        EXPECT_EQ(nep()->trampoline.dfunc, bif_table[c.row].impl);
        EXPECT_EQ(nep()->saved_mfa, &bif_trap_exports__[c.row].info);
        EXPECT_EQ(nep()->trampoline.mfa.arity, bif_table[c.row].arity);
        nep()->saved_argc = -1;
    }
}

TEST_F(DirtyBif, AnExitingProcessIsNotRescheduled)
{
    qthr_atomic32_set(&tp.p.state, (Sint32)(QRTS_PSFLG_EXITING));
    tp.p.fail_reason = 0;
    EXPECT_EQ(qrts_schedule_bif(&tp.p, x(), CALL_I, &BIF_MFA, work, QRTS_SCHED_TYPE_DIRTY_IO, THE_NON_VALUE,
                                THE_NON_VALUE, -1),
              THE_NON_VALUE);
    EXPECT_EQ((Uint32)qthr_atomic32_read(&tp.p.state), (Uint32)QRTS_PSFLG_EXITING);
    EXPECT_EQ(nep(), nullptr);
}

TEST_F(DirtyBif, AMissingInstructionPointerIsFatal)
{
    EXPECT_DEATH(qrts_schedule_bif(&tp.p, x(), nullptr, &BIF_MFA, work, QRTS_SCHED_TYPE_DIRTY_CPU, THE_NON_VALUE,
                                   THE_NON_VALUE, -1),
                 "qrts_schedule_bif\\(\\): Internal error: Missing instruction pointer");
}

}  // namespace
