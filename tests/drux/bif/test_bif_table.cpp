// The built-in function table: its rows by kind, the trap exports made from
// it at start-up (and the refusal of a row that cannot be called), the
// failure reason words, trapping, and the rows that stand for functions not
// built yet.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "drux/bif/qrts_bif.h"
#include "drux/code/drux_ops.h"
#include "drux/code/drux_shared_code.h"
#include "drux/term/qrts_atom.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/term_support.h"

namespace {

// The name is built from the entry's pointer and length, so the result does not depend on a
// terminating zero byte.
std::string text(Term atom)
{
    const AtomEntry* ae = atom_tab(atom_val(atom));
    return std::string((const char*)qrts_atom_get_name(ae), ae->len);
}

// Writes a row as module:name/arity, for example quimbo:put/2. The expected sets and the failure
// traces below use this form, so changing the format here means changing those strings too. Only
// the three naming fields are read, which lets a caller pass an entry without functions.
std::string mfa(const BifEntry& e) { return text(e.module) + ":" + text(e.name) + "/" + std::to_string(e.arity); }

// Searches the table from the start and gives the index of the first row where module, name and
// arity all match, or -1 when there is none. A caller must rule out -1 before it indexes bif_table
// with the answer.
int row_of(const char* module, const char* name, Uint arity)
{
    for (int n = 0; n < QRTS_BIF_SIZE; n++) {
        const BifEntry& e = bif_table[n];
        if (text(e.module) == module && text(e.name) == name && e.arity == arity)
            return n;
    }
    return -1;
}

// Goes through the table once, sorting rows into counts and name sets, and then compares the
// totals with fixed numbers. Adding or removing a row, or changing its kind, therefore means
// updating the numbers here and, where they are affected, the sets and the per-module counts of
// the next test.
TEST(BifTable, RowsByKind)
{
    int counts[3] = {};
    std::set<std::string> full, dirty;
    std::set<std::tuple<Term, Term, Uint>> seen;
    for (const BifEntry& e : bif_table) {
        // This has to be an ASSERT: it leaves the test before a kind of 3 or more could index past
        // the end of counts.
        ASSERT_LT(e.kind, 3u);
        counts[e.kind]++;
        if (e.kind == BIF_KIND_FULL)
            full.insert(mfa(e));
        // A row whose called function differs from its implementation goes through a wrapper; the
        // set of these is checked against the dirty rows listed below.
        if (e.f != e.impl)
            dirty.insert(mfa(e));
        EXPECT_LE(e.arity, (UWord)MAX_BIF_ARITY) << mfa(e);
        // insert reports false in second when the triple is already there, so a function entered
        // in two rows is named at its second row.
        EXPECT_TRUE(seen.insert({e.module, e.name, e.arity}).second) << "twice: " << mfa(e);
    }
    // The three kinds add up to the whole table: 461 + 15 + 71 = 547.
    EXPECT_EQ(std::size(bif_table), 547u);
    EXPECT_EQ(counts[BIF_KIND_LIGHT], 461);
    EXPECT_EQ(counts[BIF_KIND_FULL], 15);
    EXPECT_EQ(counts[BIF_KIND_GUARD], 71);
    EXPECT_EQ(full, (std::set<std::string>{"quimbo:erase/1", "quimbo:put/2", "quimbo:process_info/1",
                                            "quimbo:process_info/2", "quimbo:hibernate/3",
                                            "qrts_internal:garbage_collect/1",
                                            "qrts_internal:check_process_code/1", "qrts_internal:trace/3",
                                            "qrts_internal:trace/4", "qrts_internal:trace_pattern/3",
                                            "qrts_internal:trace_pattern/4",
                                            "qrts_internal:trace_session_destroy/1",
                                            "quimbo:system_profile/2", "qrts_internal:system_monitor/3",
                                            "qmb_debugger:breakpoint/3"}));
    // The dirty wrappers are light rows.
    EXPECT_EQ(dirty, (std::set<std::string>{"quimbo:display_string/2", "qrts_debug:dirty_cpu/2",
                                             "qrts_debug:dirty_io/2", "qrts_debug:lcnt_control/2",
                                             "qrts_debug:lcnt_collect/0", "qrts_debug:lcnt_clear/0"}));
    for (const char* m : {"quimbo:display_string/2", "qrts_debug:dirty_io/2"}) {
        SCOPED_TRACE(m);
        int n = 0;
        while (mfa(bif_table[n]) != m)
            n++;
        EXPECT_EQ(bif_table[n].kind, BIF_KIND_LIGHT);
    }
}

TEST(BifTable, GuardRowsAndModules)
{
    struct Case {
        const char* module;
        const char* name;
        Uint arity;
        BifKind kind;
    } cases[] = {
        {"quimbo", "abs", 1, BIF_KIND_GUARD},         {"quimbo", "=:=", 2, BIF_KIND_GUARD},
        {"quimbo", "list_to_atom", 1, BIF_KIND_GUARD}, {"quimbo", "binary_to_existing_atom", 2, BIF_KIND_GUARD},
        {"quimbo", "is_map_key", 2, BIF_KIND_GUARD},  {"quimbo", "node", 0, BIF_KIND_GUARD},
        {"quimbo", "!", 2, BIF_KIND_LIGHT},           {"quimbo", "send", 3, BIF_KIND_LIGHT},
        {"math", "fmod", 2, BIF_KIND_LIGHT},          {"lists", "keyfind", 3, BIF_KIND_LIGHT},
        {"qmb_debugger", "peek_xreg", 3, BIF_KIND_LIGHT}, {"qts", "update_element", 4, BIF_KIND_LIGHT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + ":" + c.name);
        int n = row_of(c.module, c.name, c.arity);
        // Stops the test on -1, which the next line would otherwise use as an index.
        ASSERT_GE(n, 0);
        EXPECT_EQ(bif_table[n].kind, c.kind);
    }
    // The BIF_ constants serve as indexes into bif_table, so the enumeration and the rows must
    // keep the same order; this checks one row by name against its constant.
    EXPECT_EQ(row_of("quimbo", "display_string", 2), (int)BIF_quimbo_display_string_2);

    // The four modules checked by name hold 262 + 71 + 56 + 13 = 402 rows, which leaves 145 rows
    // for the other 20 modules. Looking up a module that has no rows would read 0 and also add a
    // key, so it would raise the size checked last.
    std::map<std::string, int> per_module;
    for (const BifEntry& e : bif_table)
        per_module[text(e.module)]++;
    EXPECT_EQ(per_module["quimbo"], 262);
    EXPECT_EQ(per_module["qrts_internal"], 71);
    EXPECT_EQ(per_module["qts"], 56);
    EXPECT_EQ(per_module["qmb_debugger"], 13);
    EXPECT_EQ(per_module.size(), 24u);
}

// Every row's trap export calls the row's function through call_bif.
TEST(BifTable, TrapExportsFollowTheRows)
{
    // Only the addresses of these arrays matter here, as nothing in this test runs them. They are
    // two separate arrays so that an export with the two addresses swapped would fail the
    // comparison.
    static const byte trampoline[4] = {}, save_calls[4] = {};
    drux_shared_code.export_trampoline = trampoline;
    drux_shared_code.save_calls_export = save_calls;
    // The exports take their code addresses from drux_shared_code, so both fields must be set
    // before this call.
    qrts_init_bif_exports(bif_table, QRTS_BIF_SIZE, bif_trap_exports__);
    for (int n = 0; n < QRTS_BIF_SIZE; n++) {
        const export_& ep = bif_trap_exports__[n];
        SCOPED_TRACE(mfa(bif_table[n]));
        EXPECT_EQ(ep.info.module, bif_table[n].module);
        EXPECT_EQ(ep.info.function, bif_table[n].name);
        EXPECT_EQ(ep.info.arity, bif_table[n].arity);
        EXPECT_EQ(ep.bif_number, -1);
        for (int ix = 0; ix < QRTS_NUM_CODE_IX; ix++)
            EXPECT_EQ(ep.addresses[ix], (QrtsCodePtr)trampoline);
        EXPECT_EQ(ep.addresses[QRTS_SAVE_CALLS_CODE_IX], (QrtsCodePtr)save_calls);
        EXPECT_EQ(ep.trampoline.op, (UWord)DRUX_OP_call_bif_W);
        EXPECT_EQ(ep.trampoline.bif, bif_table[n].f);
        EXPECT_EQ(ep.is_bif_traced, 0u);
        EXPECT_EQ(ep.lambda, 0u);
    }
    // The shared structure outlives the test, so the placeholder addresses are taken out again
    // before other tests run.
    drux_shared_code.export_trampoline = drux_shared_code.save_calls_export = nullptr;
}

TEST(BifTableDeathTest, ARowOfArityFiveStopsStartUp)
{
    // Copies of real rows, so that bif_table itself stays unchanged. The bad row is the middle
    // one, which shows that the arity check is made on later rows and not just on the first.
    BifEntry rows[] = {bif_table[0], bif_table[1], bif_table[2]};
    rows[1].arity = 5;
    export_ exports[3];
    // The statement runs in a child process, so the failed assertion ends that child and the test
    // program carries on.
    EXPECT_DEATH(qrts_init_bif_exports(rows, 3, exports), "Assertion failed: entry->arity <= MAX_BIF_ARITY");
}

// Each reason word names its class and its reason.
TEST(BifTable, ReasonWords)
{
    struct Case {
        Uint reason;
        Term cls;
        const char* atom;  // null: the reason is fvalue
        // Whether the bit for this reason's index is set in QRTS_ERROR_ATOM_TUPLE_MASK.
        bool tuple;
        // False when the word carries QRTS_FREASON_F_NOCATCH.
        bool catchable;
    } cases[] = {
        {QRTS_FREASON_BADARG, am_error, "badarg", false, true},
        {QRTS_FREASON_BADARITH, am_error, "badarith", false, true},
        {QRTS_FREASON_SYSTEM_LIMIT, am_error, "system_limit", false, true},
        {QRTS_FREASON_NOTSUP, am_error, "notsup", false, true},
        {QRTS_FREASON_INTERNAL_ERROR, am_error, "internal_error", false, false},
        {QRTS_FREASON_NORMAL, am_exit, "normal", false, true},
        {QRTS_FREASON_ERROR, am_error, nullptr, false, true},
        {QRTS_FREASON_EXIT, am_exit, nullptr, false, true},
        {QRTS_FREASON_THROW, am_throw, nullptr, false, true},
        {QRTS_FREASON_EXITED, am_exit, nullptr, false, false},
        {5u << QRTS_FREASON_INDEX_SHIFT, am_error, "badmatch", true, true},
        {19u << QRTS_FREASON_INDEX_SHIFT, am_error, "badkey", true, true},
        {20u << QRTS_FREASON_INDEX_SHIFT, am_error, "badrecord", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(qrts_exception_tag[c.reason & QRTS_EXC_CLASS_MASK], c.cls);
        // The last three cases are built from a bare index: 5 shifted into place must come back as
        // 5 here, and entry 5 of qrts_error_atom must then be badmatch.
        Uint ix = QRTS_FREASON_INDEX(c.reason);
        if (c.atom) {
            ASSERT_LT(ix, (Uint)QRTS_ERROR_ATOM_COUNT);
            EXPECT_EQ(text(qrts_error_atom[ix]), c.atom);
        } else {
            // A reason carried in fvalue has no atom of its own, and its word must hold index 0.
            EXPECT_EQ(ix, 0u);
        }
        // The shift binds tighter than the &, so this tests bit ix of the mask; for badmatch that
        // is bit 5.
        EXPECT_EQ((QRTS_ERROR_ATOM_TUPLE_MASK >> ix & 1) != 0, c.tuple);
        EXPECT_EQ((c.reason & QRTS_FREASON_F_NOCATCH) == 0, c.catchable);
    }
    // The checks above go through the macros on both sides and could still pass if the bit layout
    // moved. These two pin the finished words as plain numbers.
    EXPECT_EQ(QRTS_FREASON_BADARG | QRTS_FREASON_F_CAUSE, 0xE50u);
    EXPECT_EQ(QRTS_FREASON_SYSTEM_LIMIT | QRTS_FREASON_F_CAUSE, 0x3E50u);
}

// A row not built yet fails with notsup, never with a value; the rows built
// already compute.
TEST(BifTable, RowsCallTheirFunctions)
{
    TestProcess tp(64);
    // One argument array serves all the calls: 40 + 2 is 42, 40 rem 2 is 0, 40 bsl 2 is 160, and
    // keyfind looks for key 40 at position 2 of the empty list, which gives false.
    Term args[4] = {make_small(40), make_small(2), NIL, NIL};
    for (int n : {(int)BIF_atomics_get_2, (int)BIF_qrts_debug_dist_ext_to_term_2}) {
        SCOPED_TRACE(mfa(bif_table[n]));
        // Cleared on each round so that the second row cannot pass on the reason the first one
        // left.
        tp.p.fail_reason = 0;
        EXPECT_EQ(bif_table[n].f(&tp.p, args, nullptr), THE_NON_VALUE);
        EXPECT_EQ(tp.p.fail_reason, (Uint)QRTS_FREASON_NOTSUP);
    }
    EXPECT_EQ(bif_table[BIF_quimbo_plus_2].f(&tp.p, args, nullptr), make_small(42));
    EXPECT_EQ(bif_table[BIF_quimbo_rem_2].f(&tp.p, args, nullptr), make_small(0));
    EXPECT_EQ(bif_table[BIF_quimbo_bsl_2].f(&tp.p, args, nullptr), make_small(160));
    EXPECT_EQ(bif_table[BIF_lists_keyfind_3].f(&tp.p, args, nullptr), am_false);
}

// Follows one trap through what it leaves in the process (reason, code address, target function,
// number of live arguments) and in the scheduler's registers, and then checks how a yield accounts
// for reductions.
TEST(BifTable, TrapToAnExport)
{
    static const byte export_trap[4] = {};
    drux_shared_code.bif_export_trap = export_trap;
    TestScheduler sched(1);
    TestProcess tp(64);
    // The arguments start outside the register array, so finding them in x_reg_array afterwards
    // shows that the trap copied them there.
    Term args[4] = {make_small(1), am_true, NIL, make_small(4)};
    tp.p.reds_left = 100;
    EXPECT_EQ(qrts_bif_trap(&tp.p, &bif_trap_exports__[BIF_qts_update_element_4], args, 4), THE_NON_VALUE);
    EXPECT_EQ(tp.p.fail_reason, (Uint)QRTS_FREASON_TRAP);
    EXPECT_EQ(tp.p.pc, (QrtsCodePtr)export_trap);
    EXPECT_EQ(tp.p.current_mfa, &bif_trap_exports__[BIF_qts_update_element_4].info);
    EXPECT_EQ(tp.p.live_args, 4);
    EXPECT_EQ(tp.p.reds_left, 100);  // a trap costs nothing
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(sched.regs.x_reg_array[i], args[i]);

    // Yielding gives the rest of the slice to the scheduler.
    qrts_bif_yield_reds(&tp.p);
    // The 100 reductions left move from the process to virtual_reds. The second yield finds 0 left
    // and adds nothing, so the total stays at 100.
    EXPECT_EQ(tp.p.reds_left, 0);
    EXPECT_EQ(sched.data.virtual_reds, 100);
    qrts_bif_yield_reds(&tp.p);
    EXPECT_EQ(sched.data.virtual_reds, 100);
    drux_shared_code.bif_export_trap = nullptr;
}

TEST(BifTable, CoreTrapExports)
{
    // Sets up the exports checked below, so it has to come before the loop reads them.
    qrts_init_bif();
    struct Case {
        const export_* ep;
        const char* mfa;
    } cases[] = {
        {&bif_return_trap_export, "quimbo:bif_return_trap/2"},
        {&qrts_bif_handle_signals_return_export, "quimbo:bif_handle_signals_return/2"},
        {&dsend_continue_trap_export, "qrts_internal:dsend_continue_trap/1"},
        {&await_exit_trap_export, "qrts_internal:await_exit/0"},
    };
    for (const Case& c : cases) {
        // The export is wrapped in a table entry only so that mfa can print it; the two null
        // functions are not called.
        BifEntry as_row{c.ep->info.module, c.ep->info.function, c.ep->info.arity, nullptr, nullptr, BIF_KIND_LIGHT};
        EXPECT_EQ(mfa(as_row), c.mfa);
        EXPECT_EQ(c.ep->trampoline.op, (UWord)DRUX_OP_call_bif_W);
        EXPECT_EQ(c.ep->bif_number, -1);
    }
    TestProcess tp(16);
    Term args[2] = {make_small(7), am_undefined};
    // With undefined as its second argument the return trap simply hands back the first, here 7.
    EXPECT_EQ(bif_return_trap_export.trampoline.bif(&tp.p, args, nullptr), make_small(7));
    // Multi-scheduling cannot be blocked before schedulers exist: a trap
    // that expects it blocked finds an impossible state.
    args[1] = am_multi_scheduling;
    EXPECT_DEATH(bif_return_trap_export.trampoline.bif(&tp.p, args, nullptr),
                 "Internal error: Unexpected multi scheduling block state");
}

}  // namespace
