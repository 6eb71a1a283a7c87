// Generated modules in the code tables: catch handlers patched through the
// catch table, and the code range of a generated module mapping its code
// back to its functions.
#include "drux/code/drux_catches.h"
#include "drux/code/qrts_ranges.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/support/code_tables_support.h"

using namespace asmjit;

namespace {

// Each catch slot gets the catch term of the index the staging table gave
// its handler; committed, the active table turns the term back into the
// handler, and the module's chain frees as one.
TEST(CodeTablesJit, CatchHandlersGoThroughTheCatchTable)
{
    test_boot_code_tables();
    TestAssembler t("catches", 4);
    Label entry = t.begin_snippet();
    for (int i = 0; i < 3; i++)
        t.copy_to_register(x_reg(10 + i), ArgVal(ArgValKind::Catch, (UWord)(1 + i)));
    t.end_snippet();
    for (int i = 1; i < 4; i++) {
        t.bind_veneer_target(t.rawLabels.at(i));
        t.a.nop();
    }
    t.generate();
    ASSERT_EQ(t.errors, 0) << t.last_error;

    qrts_start_staging_code_ix(1);
    const int head = t.patchCatches(t.rw);
    EXPECT_EQ(drux_catches_car_staging((unsigned)head), t.getCode(3)) << "the chain starts at the last catch";
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();

    JitMachine m;
    t.run(entry, m);
    for (int i = 0; i < 3; i++) {
        const Term c = m.regs.x_reg_array[10 + i];
        ASSERT_TRUE(is_catch(c));
        EXPECT_EQ(drux_catches_car((unsigned)catch_val(c)), t.getCode(1 + i));
    }
    qrts_start_staging_code_ix(0);
    drux_catches_delmod(head, t.exec, t.code.codeSize(), qrts_staging_code_ix());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(drux_catches_car_staging((unsigned)catch_val(m.regs.x_reg_array[10 + i])), nullptr);
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();
}

// Every address of a generated module's functions finds the MFA of its
// information block; the header area finds none.
TEST(CodeTablesJit, TheRangeOfAGeneratedModuleFindsItsFunctions)
{
    test_boot_code_tables();
    TestAssembler t("ranges", 5, 2);
    emit_function(t, 0, "f", 1);
    emit_function(t, 1, "g", 2);
    drux_code_header in = {};
    in.num_functions = 2;
    t.generate(&in);
    ASSERT_EQ(t.errors, 0) << t.last_error;

    qrts_start_staging_code_ix(1);
    qrts_update_ranges(t.exec_header, t.code.codeSize());
    qrts_end_staging_code_ix();
    qrts_commit_staging_code_ix();

    const char* code = (const char*)t.exec;
    const char* f = (const char*)t.exec_header->functions[0];
    const char* g = (const char*)t.exec_header->functions[1];
    const char* end = (const char*)t.exec_header->functions[2];
    for (const char* pc = code; pc < end; pc += 4) {
        const QrtsCodeMFA_* mfa = qrts_find_function_from_pc(pc);
        if (pc < f) {
            EXPECT_EQ(mfa, nullptr);
            continue;
        }
        ASSERT_NE(mfa, nullptr) << pc - code;
        EXPECT_EQ(mfa->function, am_atom_put(pc < g ? "f" : "g", 1));
        EXPECT_EQ(mfa->arity, pc < g ? 1u : 2u);
    }
    qrts_remove_from_ranges(code);
    EXPECT_EQ(qrts_find_function_from_pc(f), nullptr);
}

}  // namespace
